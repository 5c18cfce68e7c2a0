// @vitest-environment happy-dom
import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { createElement, useState } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";
import { toast, ui } from "../stores";
import { Dialog } from "./Dialog";
import { freeCorner, ToastHome, Toasts, type Box } from "./Toasts";

const rendered = async () => {
  for (let i = 0; i < 3; i++) await Promise.resolve();
};

let setOpen: (open: boolean) => void = () => {};
let setHome: (home: boolean) => void = () => {};

// The page's own rules, for the positions they give (read from where the
// tests run; no @import: fonts and tokens place nothing).
const style = document.createElement("style");
style.textContent = readFileSync("src/styles/app.css", "utf8").replace(/^@import[^;]*;$/gm, "");
document.head.appendChild(style);

// Layout as a browser would give it, where a test states it: an element
// with data-box="top left bottom right" has that box; a toast stack is
// 400 × 120 px.
const rect = Element.prototype.getBoundingClientRect;
Element.prototype.getBoundingClientRect = function (this: Element) {
  const box = (this as HTMLElement).dataset?.box?.split(" ").map(Number);
  if (!box) return rect.call(this);
  const [top, left, bottom, right] = box;
  return { top, left, bottom, right, width: right - left, height: bottom - top, x: left, y: top } as DOMRect;
};
for (const [name, value] of [["offsetWidth", 400], ["scrollHeight", 120]] as const) {
  const own = Object.getOwnPropertyDescriptor(HTMLElement.prototype, name) ?? Object.getOwnPropertyDescriptor(Element.prototype, name)!;
  Object.defineProperty(HTMLElement.prototype, name, {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("toasts") ? value : own.get!.call(this);
    },
  });
}

// A view 800 × 500 px whose layer lies 8 px in from it; a control where
// `control` says.
let control: string | null = null;
function View() {
  return createElement(
    "div",
    { className: "chat-stage", "data-box": "0 0 500 800" },
    createElement("div", { className: "transcript-wrap" }, control && createElement("button", { "data-box": control }, "Save")),
    createElement(ToastHome),
  );
}

function Page() {
  const [open, set] = useState(false);
  const [home, showHome] = useState(false);
  setOpen = set;
  setHome = showHome;
  return createElement(
    "div",
    null,
    home && createElement(View),
    open &&
      createElement(Dialog, {
        title: "Desk settings",
        onClose: () => set(false),
        children: createElement("div", { className: "dialog-actions" }, createElement("button", null, "Cancel"), createElement("button", null, "Save")),
      }),
    createElement(Toasts),
  );
}

const container = document.createElement("div");
document.body.appendChild(container);
const root = createRoot(container);
act(() => root.render(createElement(Page)));

afterEach(async () => {
  act(() => setOpen(false));
  act(() => setHome(false));
  control = null;
  ui.reset();
  await rendered();
});

const dialog = () => document.querySelector<HTMLElement>("[role=dialog]");
// The layer lies 8 px in from the view, 16 px from its sides.
const layerBox = () => document.querySelector<HTMLElement>(".toast-layer")!.setAttribute("data-box", "8 16 492 784");
const toastTexts = (within: ParentNode) => [...within.querySelectorAll(".toast")].map((t) => t.textContent);

describe("toasts and an open dialog", () => {
  it("stand inside the dialog after its actions, where Tab reaches them, and float again once it closes", async () => {
    act(() => setOpen(true));
    await rendered();
    act(() => toast("Saved elsewhere", "error", "native text"));
    await rendered();
    const box = dialog()!;
    expect(toastTexts(box)).toHaveLength(1);
    // After the actions, never over them.
    const actions = box.querySelector(".dialog-actions")!;
    const stack = box.querySelector(".toasts")!;
    expect(actions.compareDocumentPosition(stack) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(stack.classList.contains("in-dialog")).toBe(true);
    expect(box.querySelector(".toast button[aria-label=Dismiss]")).not.toBeNull();

    act(() => setOpen(false));
    await rendered();
    expect(dialog()).toBeNull();
    const floating = container.querySelector(".toasts")!;
    expect(floating.classList.contains("in-dialog")).toBe(false);
    expect(toastTexts(floating)).toHaveLength(1);
  });

  it("leave no room in a dialog while there are none", async () => {
    act(() => setOpen(true));
    await rendered();
    expect(dialog()!.querySelector(".toast-slot")!.childElementCount).toBe(0);
  });
});

describe("toasts outside a dialog", () => {
  it("float over the view in a layer that takes no room in its flow", async () => {
    act(() => setHome(true));
    await rendered();
    layerBox();
    act(() => toast("Failed to attach file: gone", "error", "native text"));
    await rendered();
    const stack = container.querySelector<HTMLElement>(".toasts")!;
    const layer = stack.parentElement!;
    expect(layer.classList.contains("toast-layer")).toBe(true);
    expect(layer.parentElement!.classList.contains("chat-stage")).toBe(true);
    expect(getComputedStyle(layer.parentElement!).position).toBe("relative");
    expect([getComputedStyle(layer).position, getComputedStyle(stack).position]).toEqual(["absolute", "absolute"]);
  });

  it.each([
    ["nothing under the first corner", null, "top-right"],
    ["a control at the top right", "16 700 56 784", "bottom-right"],
    ["a control along the whole right side", "16 600 480 784", "top-left"],
    ["a control along the whole top", "8 16 60 784", "bottom-right"],
  ])("stand in the first corner free of the view's controls: %s", async (_, at, corner) => {
    control = at;
    act(() => setHome(true));
    await rendered();
    layerBox();
    act(() => toast("Thanks, your report was sent.", "success"));
    await rendered();
    expect(container.querySelector<HTMLElement>(".toasts")!.dataset.corner).toBe(corner);
  });
});

describe("the corner a toast stack takes", () => {
  const area: Box = { top: 0, left: 0, bottom: 400, right: 600 };
  const box = (top: number, left: number, bottom: number, right: number): Box => ({ top, left, bottom, right });
  it.each([
    ["no controls", "top-right", []],
    ["one at the top right", "bottom-right", [box(10, 500, 40, 590)]],
    ["both right corners taken", "top-left", [box(10, 500, 40, 590), box(360, 500, 390, 590)]],
    ["three corners taken", "bottom-left", [box(10, 500, 40, 590), box(360, 500, 390, 590), box(10, 10, 40, 100)]],
    ["every corner taken", "top-right", [box(0, 0, 400, 600)]],
    ["one just beside the stack", "top-right", [box(10, 100, 40, 199)]],
  ] as const)("%s → %s", (_, corner, controls) => {
    expect(freeCorner(area, 400, 100, [...controls])).toBe(corner);
  });

  it("a stack taller than the area takes the area's height, then scrolls", () => {
    // A control low on the right lies under it in either right corner.
    expect(freeCorner(area, 400, 900, [box(390, 450, 399, 460)])).toBe("top-left");
  });
});
