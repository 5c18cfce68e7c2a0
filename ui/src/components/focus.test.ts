// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { createElement, useRef, useState, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";
import { installAutoFocus } from "./autofocus";
import { DeskFormFields } from "./DeskForm";
import { focusWhenReady, installFocusRequests, usePopup, type PopupKind } from "./focus";

// The desk form's tool server section is a chunk of its own, loaded the
// first time it is asked for; here it arrives when the test lets it.
const serverChunk = vi.hoisted(() => {
  let release = () => {};
  const arrived = new Promise<void>((resolve) => (release = resolve));
  return { arrived, release: () => release() };
});
vi.mock("./DeskServer", async (importOriginal) => {
  await serverChunk.arrived;
  return importOriginal();
});

installAutoFocus();
installFocusRequests();

// Renders run in a microtask after a state change; effects that wait for a
// frame have not run when these settle.
const rendered = async () => {
  for (let i = 0; i < 3; i++) await Promise.resolve();
};

const esc = () =>
  (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));

function Popup({ kind, label, onClose, children }: { kind: PopupKind; label: string; onClose: () => void; children?: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  usePopup(ref, onClose, kind);
  return createElement("div", { ref, "aria-label": label, role: kind === "menu" ? "menu" : "dialog" }, createElement("button", null, `${label} item`), children);
}

let show: (which: { dialog?: boolean; menu?: boolean; late?: boolean }) => void = () => {};

function Page() {
  const [open, setOpen] = useState<{ dialog?: boolean; menu?: boolean; late?: boolean }>({});
  show = (which) => setOpen((o) => ({ ...o, ...which }));
  return createElement(
    "div",
    null,
    createElement("button", { id: "opener" }, "open"),
    open.late && createElement("button", { id: "late" }, "late"),
    open.dialog &&
      createElement(
        Popup,
        { kind: "dialog", label: "Dialog", onClose: () => show({ dialog: false, menu: false }) },
        open.menu && createElement(Popup, { kind: "menu", label: "Menu", onClose: () => show({ menu: false }) }),
      ),
  );
}

const container = document.createElement("div");
document.body.appendChild(container);
const root = createRoot(container);
act(() => root.render(createElement(Page)));
const byId = (id: string) => document.getElementById(id);
const labelled = (label: string) => document.querySelector(`[aria-label=${label}]`);

afterEach(async () => {
  act(() => show({ dialog: false, menu: false, late: false }));
  await rendered();
});

describe("popups", () => {
  it("answer an Esc sent in the task that shows them, and give focus back to the opener", async () => {
    byId("opener")!.focus();
    show({ dialog: true });
    await rendered();
    expect(labelled("Dialog")).not.toBeNull();
    expect(document.activeElement?.textContent).toBe("Dialog item");
    esc();
    await rendered();
    expect(labelled("Dialog")).toBeNull();
    expect(document.activeElement).toBe(byId("opener"));
  });

  it("close only the topmost on Esc: a menu inside a dialog first", async () => {
    byId("opener")!.focus();
    show({ dialog: true });
    await rendered();
    show({ menu: true });
    await rendered();
    expect(document.activeElement?.textContent).toBe("Menu item");
    esc();
    await rendered();
    expect(labelled("Menu")).toBeNull();
    expect(labelled("Dialog")).not.toBeNull();
    esc();
    await rendered();
    expect(labelled("Dialog")).toBeNull();
  });
});

describe("the drawer", () => {
  it("takes focus to its first control, which may cover what opened it, and gives it back when it closes", async () => {
    const holder = document.createElement("div");
    document.body.appendChild(holder);
    const drawerRoot = createRoot(holder);
    let open: (on: boolean) => void = () => {};
    function WithDrawer() {
      const [on, set] = useState(false);
      open = set;
      return createElement(
        "div",
        null,
        createElement("button", { id: "toggle" }, "toggle"),
        on && createElement(Popup, { kind: "drawer", label: "Drawer", onClose: () => set(false) }),
      );
    }
    act(() => drawerRoot.render(createElement(WithDrawer)));
    byId("toggle")!.focus();
    act(() => open(true));
    await rendered();
    expect(document.activeElement?.textContent).toBe("Drawer item");
    esc();
    await rendered();
    expect(labelled("Drawer")).toBeNull();
    expect(document.activeElement).toBe(byId("toggle"));
    act(() => drawerRoot.render(null));
    holder.remove();
  });
});

describe("focusWhenReady", () => {
  it("focuses a control in the render that puts it in the page", async () => {
    byId("opener")!.focus();
    focusWhenReady(() => byId("late"));
    expect(document.activeElement).toBe(byId("opener"));
    show({ late: true });
    await rendered();
    expect(document.activeElement).toBe(byId("late"));
  });

  it("waits for an open dialog to close, instead of focus going back to its opener", async () => {
    byId("opener")!.focus();
    show({ dialog: true, late: true });
    await rendered();
    focusWhenReady(() => byId("late"));
    expect(document.activeElement?.textContent).toBe("Dialog item");
    show({ dialog: false });
    await rendered();
    expect(document.activeElement).toBe(byId("late"));
  });

  it("focuses a control inside the open dialog at once", async () => {
    byId("opener")!.focus();
    show({ dialog: true });
    await rendered();
    focusWhenReady(() => labelled("Dialog")?.querySelector("button"));
    expect(document.activeElement?.textContent).toBe("Dialog item");
    byId("opener")!.focus();
    focusWhenReady(() => labelled("Dialog")?.querySelector("button"));
    expect(document.activeElement?.textContent).toBe("Dialog item");
  });

  it("drops a waiting request once the user presses a key, and leaves focus alone with ifLost", async () => {
    byId("opener")!.focus();
    focusWhenReady(() => byId("late"));
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    show({ late: true });
    await rendered();
    expect(document.activeElement).toBe(byId("opener"));

    focusWhenReady(() => byId("late"), { ifLost: true });
    await rendered();
    expect(document.activeElement).toBe(byId("opener"));
  });
});

describe("a field asked for while its section is still loading", () => {
  // What WebKit does at its next rendering update, as seen in the
  // application's web view: the first element that entered the page with an
  // autofocus attribute takes focus, whatever the page focused meanwhile.
  const webkitAutofocus = () => document.querySelector<HTMLElement>("[autofocus]")?.focus();

  it("takes focus when the section arrives, and keeps it through the browser's next rendering update", async () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const formRoot = createRoot(host);
    act(() => formRoot.render(createElement(DeskFormFields, { submitLabel: "Create desk", onDone: () => {} })));
    expect(document.activeElement).toBe(byId("desk-name"));

    // Pressed before the browser drew a frame (a busy machine): the press
    // focuses the button, the click asks for the server's name field.
    const add = byId("desk-add-server")!;
    add.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    add.focus();
    add.click();
    await rendered();
    expect(byId("server-name")).toBeNull();
    serverChunk.release();
    // The module loads in its own time (a whole parallel run can hold it
    // for seconds): wait for the section itself, with a generous bound.
    await vi.waitFor(() => expect(byId("server-name")).not.toBeNull(), { timeout: 20_000 });
    await rendered();
    expect(document.activeElement).toBe(byId("server-name"));

    // The first frame since the form appeared.
    webkitAutofocus();
    expect(document.activeElement).toBe(byId("server-name"));
    act(() => formRoot.unmount());
    host.remove();
  });
});

describe("a control that goes while it holds focus", () => {
  const settle = async () => {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  };
  it("hands focus to the nearest control still in the page, not the body", async () => {
    const box = document.createElement("div");
    box.innerHTML = `<section><button id="back">Back</button><div class="step"><button id="continue">Continue</button></div></section>`;
    document.body.appendChild(box);
    try {
      box.querySelector<HTMLElement>("#continue")!.focus();
      // The form's next step replaces this one.
      box.querySelector(".step")!.remove();
      await settle();
      expect(document.activeElement?.id).toBe("back");
    } finally {
      box.remove();
    }
  });
  it("goes back to a control disabled while it worked, with all around it, once it is usable again", async () => {
    const box = document.createElement("div");
    box.innerHTML = `<form><input id="email"><button id="sign-in">Sign in</button></form>`;
    document.body.appendChild(box);
    try {
      const controls = [...box.querySelectorAll<HTMLInputElement | HTMLButtonElement>("input, button")];
      controls[1].focus();
      // WebKit lets go of a control's focus as it is disabled.
      controls[1].blur();
      for (const c of controls) c.disabled = true;
      await settle();
      expect(document.activeElement).toBe(document.body);
      for (const c of controls) c.disabled = false;
      await settle();
      expect(document.activeElement?.id).toBe("sign-in");
    } finally {
      box.remove();
    }
  });
  it("leaves focus where a click on no control put it while the control stands", async () => {
    const box = document.createElement("div");
    box.innerHTML = `<button id="back">Back</button><button id="save">Save</button>`;
    document.body.appendChild(box);
    try {
      const save = box.querySelector<HTMLElement>("#save")!;
      save.focus();
      save.blur();
      await settle();
      expect(document.activeElement).toBe(document.body);
    } finally {
      box.remove();
    }
  });
});
