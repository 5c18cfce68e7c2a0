// @vitest-environment happy-dom
import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createElement, useState } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";
import { dismissToast, MAX_TOASTS, toast, ui } from "../stores";
import { Dialog } from "./Dialog";
import { FOLD_HEIGHT, placeStack, ToastHome, Toasts, type Box } from "./Toasts";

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
// 400 px wide, a toast 120 px tall (or data-h px).
const rect = Element.prototype.getBoundingClientRect;
Element.prototype.getBoundingClientRect = function (this: Element) {
  const el = this as HTMLElement;
  if (el.classList.contains("toast") && !el.dataset.box) {
    const height = Number(el.dataset.h ?? 120);
    return { top: 0, left: 0, bottom: height, right: 400, width: 400, height, x: 0, y: 0 } as DOMRect;
  }
  const box = el.dataset?.box?.split(" ").map(Number);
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
const stack = () => container.querySelector<HTMLElement>(".toasts")!;
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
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
    expect(stack().dataset.place).toBe(corner);
  });

  it("stand over the drawer, above it, and clear of its own controls", async () => {
    act(() => setHome(true));
    await rendered();
    layerBox();
    // A drawer over the view's right side, its close button high on it and
    // a control low on it.
    const drawer = document.createElement("aside");
    drawer.className = "context-panel drawer";
    drawer.innerHTML = `<button data-box="20 700 60 780">Close panel</button><button data-box="440 700 480 780">Other</button>`;
    document.body.appendChild(drawer);
    try {
      act(() => toast("Failed to attach file: gone", "error"));
      await rendered();
      expect(stack().dataset.place).toBe("top-left");
      const z = (el: Element) => Number(getComputedStyle(el).zIndex);
      expect(z(document.querySelector(".toast-layer")!)).toBeGreaterThan(z(drawer));
    } finally {
      drawer.remove();
    }
  });

  it("are placed again when a control comes under them after they stood, without any change of size", async () => {
    act(() => setHome(true));
    await rendered();
    layerBox();
    act(() => toast("Failed to attach file: gone", "error"));
    await rendered();
    expect(stack().dataset.place).toBe("top-right");
    // A screen's list answered: its toolbar's button lies where the stack
    // stands.
    const late = document.createElement("button");
    late.dataset.box = "16 700 56 784";
    late.textContent = "Add files";
    document.querySelector(".transcript-wrap")!.appendChild(late);
    await frame();
    await frame();
    // The shortest way: just below it, along the same edge.
    expect([stack().dataset.place, stack().style.top]).toEqual(["moved", "52px"]);
  });

  it("are placed again when the view scrolls a control under them", async () => {
    act(() => setHome(true));
    await rendered();
    layerBox();
    const form = document.createElement("button");
    form.dataset.box = "600 16 640 784";
    form.textContent = "Save";
    document.querySelector(".transcript-wrap")!.appendChild(form);
    act(() => toast("Failed to save", "error"));
    await rendered();
    expect(stack().dataset.place).toBe("top-right");
    form.dataset.box = "20 16 60 784";
    document.querySelector(".transcript-wrap")!.dispatchEvent(new Event("scroll"));
    await frame();
    await frame();
    expect([stack().dataset.place, stack().style.top]).toEqual(["moved", "56px"]);
  });

  it("leave the rows of a long list out: they scroll from under the stack", async () => {
    act(() => setHome(true));
    await rendered();
    layerBox();
    // A toolbar at the top right and the filter across the view; a table
    // whose rows' buttons fill the rest on the right.
    const wrap = document.querySelector(".transcript-wrap")!;
    wrap.innerHTML = `<button data-box="16 700 56 784">Add files</button><input data-box="70 16 100 784">
      <table class="data-table"><tbody>${Array.from({ length: 12 }, (_, i) => `<tr><td><button data-box="${110 + i * 32} 740 ${136 + i * 32} 784">Delete</button></td></tr>`).join("")}</tbody></table>`;
    act(() => toast("Failed to open the file", "error"));
    await rendered();
    expect(stack().dataset.place).toBe("bottom-right");
  });
});

describe("a standing stack, the newest notice and the folded count", () => {
  // A form over the whole width: rows at the top and the bottom of the
  // layer (8..492), a free stretch between them 232 px tall.
  const form = () => {
    document.querySelector(".transcript-wrap")!.innerHTML = `<input data-box="8 16 40 784"><button data-box="280 16 492 784">Save</button>`;
  };
  const shownTexts = () => [...stack().querySelectorAll<HTMLElement>(".toast")].filter((t) => !t.hidden).map((t) => t.querySelector("span")!.textContent);
  const foldButton = () => stack().querySelector<HTMLButtonElement>(".toast-fold")!;

  it("where no free place holds them all, the older fold into a count and the newest stands; a newcomer stands in its place", async () => {
    act(() => setHome(true));
    await rendered();
    layerBox();
    form();
    act(() => toast("first failure", "error", "why"));
    act(() => toast("second failure", "error", "why"));
    await rendered();
    expect(shownTexts()).toEqual(["second failure"]);
    expect([foldButton().hidden, foldButton().textContent]).toEqual([false, "1 notice"]);
    act(() => toast("third failure", "error", "why"));
    await rendered();
    expect(shownTexts()).toEqual(["third failure"]);
    expect(foldButton().textContent).toBe("2 notices");
    // Standing clear of the form's rows, where it stood.
    expect(stack().dataset.place).toBe("kept");
    expect(stack().style.top).toBe(`${44 - 8}px`);
  });

  it("the count opens every notice as a popup, newest end in sight; Esc closes it and focus returns to the count", async () => {
    act(() => setHome(true));
    await rendered();
    layerBox();
    form();
    for (const text of ["first", "second", "third"]) act(() => toast(`${text} failure`, "error", "why"));
    await rendered();
    foldButton().focus();
    act(() => foldButton().click());
    await rendered();
    expect(stack().classList.contains("open")).toBe(true);
    expect(stack().dataset.place).toBe("popup");
    expect(shownTexts()).toEqual(["first failure", "second failure", "third failure"]);
    expect(foldButton().getAttribute("aria-expanded")).toBe("true");
    act(() => {
      document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    await rendered();
    expect(stack().classList.contains("open")).toBe(false);
    expect(shownTexts()).toEqual(["third failure"]);
    expect(document.activeElement).toBe(foldButton());
  });

  it("stays put while the view scrolls, even when the corner it left is free again", async () => {
    control = "16 700 56 784";
    act(() => setHome(true));
    await rendered();
    layerBox();
    act(() => toast("Failed to save", "error"));
    await rendered();
    expect(stack().dataset.place).toBe("bottom-right");
    const at = stack().style.top;
    // The control scrolls out of sight.
    document.querySelector<HTMLElement>(".transcript-wrap button")!.dataset.box = "-80 700 -40 784";
    document.querySelector(".transcript-wrap")!.dispatchEvent(new Event("scroll"));
    await frame();
    await frame();
    expect([stack().dataset.place, stack().style.top]).toEqual(["kept", at]);
  });
});

describe("focus around the notices never falls to the page's body", () => {
  // The form of the stack's tests: one notice stands between its rows, the
  // older ones fold into the count.
  const form = () => {
    document.querySelector(".transcript-wrap")!.innerHTML = `<input id="field" data-box="8 16 40 784"><button data-box="280 16 492 784">Save</button>`;
  };
  const foldButton = () => stack().querySelector<HTMLButtonElement>(".toast-fold")!;
  const dismissOf = (text: string) =>
    [...stack().querySelectorAll<HTMLElement>(".toast")].find((t) => t.querySelector("span")!.textContent === text)!.querySelector<HTMLButtonElement>("button[aria-label=Dismiss]")!;
  const focused = () => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return "body";
    if (el.classList.contains("toast-fold")) return "the count";
    if (el.getAttribute("aria-label") === "Dismiss") return `Dismiss of ${el.closest(".toast")!.querySelector("span")!.textContent}`;
    return el.id || el.tagName;
  };
  const settle = async () => {
    await rendered();
    await frame();
    await frame();
    await rendered();
  };
  async function standing(texts: string[], withForm = true) {
    act(() => setHome(true));
    await rendered();
    layerBox();
    if (withForm) form();
    for (const text of texts) act(() => toast(text, "error", "why"));
    await settle();
  }
  const openPopup = async () => {
    foldButton().focus();
    act(() => foldButton().click());
    await settle();
    expect(stack().classList.contains("open")).toBe(true);
  };

  it.each([
    // In the popup: the notice after it, else the one before.
    ["in the popup, the oldest", ["first", "second", "third"], true, "first", "Dismiss of second"],
    ["in the popup, the newest", ["first", "second", "third"], true, "third", "Dismiss of second"],
    // Standing, no count: the next notice that stands.
    ["standing beside another", ["first", "second"], false, "first", "Dismiss of second"],
    // The last one: the control that had focus before the notices.
    ["standing alone", ["only"], false, "only", "field"],
    // The newest beside a count: the count, which goes once one notice is
    // left, and hands focus to it.
    ["standing beside the count", ["first", "second"], "form", "second", "Dismiss of first"],
  ] as const)("Dismiss %s hands focus on", async (_, texts, popup, dismissed, want) => {
    await standing([...texts], popup !== false);
    if (!document.getElementById("field")) document.querySelector(".transcript-wrap")!.insertAdjacentHTML("beforeend", `<input id="field" data-box="480 16 490 100">`);
    await settle();
    document.getElementById("field")!.focus();
    if (popup === true) await openPopup();
    const button = dismissOf(dismissed);
    button.focus();
    act(() => button.click());
    await settle();
    expect(focused()).toBe(want);
  });

  it("a count that goes because the notices fit again hands focus to the newest notice that now stands", async () => {
    await standing(["first", "second", "third"]);
    foldButton().focus();
    expect(foldButton().hidden).toBe(false);
    // The window grew: the form's rows no longer lie in the stack's way.
    document.querySelector(".transcript-wrap")!.innerHTML = "";
    await settle();
    expect(foldButton().hidden).toBe(true);
    expect(focused()).toBe("Dismiss of third");
  });

  it("an open popup holds its notices: they time out only once it closes", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await standing(["first", "second", "third"]);
      await openPopup();
      act(() => {
        vi.advanceTimersByTime(20_000);
      });
      await settle();
      expect([ui.get().toasts.length, stack().classList.contains("open"), focused()]).toEqual([3, true, "the count"]);
      act(() => {
        document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      });
      await settle();
      act(() => {
        vi.advanceTimersByTime(6_000);
      });
      await settle();
      expect(ui.get().toasts).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a click outside closes the popup; Esc from a field elsewhere closes it and leaves focus in the field", async () => {
    await standing(["first", "second", "third"]);
    await openPopup();
    act(() => {
      document.getElementById("field")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    await settle();
    expect(stack().classList.contains("open")).toBe(false);

    await openPopup();
    const field = document.getElementById("field") as HTMLInputElement;
    field.focus();
    act(() => {
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    });
    await settle();
    expect([stack().classList.contains("open"), focused()]).toEqual([false, "field"]);
  });
});

describe("a notice's Details", () => {
  it("stay open as the user left them when the notice stands again elsewhere (another view, a dialog)", async () => {
    act(() => setHome(true));
    await rendered();
    layerBox();
    act(() => toast("Failed to save", "error", "why"));
    await rendered();
    const details = () => container.querySelector<HTMLDetailsElement>(".toast details")!;
    details().open = true;
    details().dispatchEvent(new Event("toggle"));
    await rendered();
    act(() => setOpen(true));
    await rendered();
    expect(details().open).toBe(true);
    act(() => setOpen(false));
    act(() => setHome(false));
    await rendered();
    act(() => setHome(true));
    await rendered();
    expect(details().open).toBe(true);
  });
});

describe("what the placement runs on", () => {
  const marks = () => (window as unknown as { __tandemixTest: { marks: Record<string, number> } }).__tandemixTest.marks;
  afterEach(() => {
    delete (window as unknown as { __tandemixTest?: unknown }).__tandemixTest;
  });

  it("a change inside a list's rows or its scroller places nothing; a control outside them does", async () => {
    (window as unknown as { __tandemixTest: unknown }).__tandemixTest = { events: [], commands: [], marks: {} };
    act(() => setHome(true));
    await rendered();
    layerBox();
    const wrap = document.querySelector(".transcript-wrap")!;
    wrap.innerHTML = `<div class="transcript"><div class="transcript-inner"></div></div>`;
    act(() => toast("Failed to save", "error"));
    await rendered();
    await frame();
    const placed = marks().toastPlacements;
    expect(placed).toBeGreaterThan(0);
    // An answer streaming into the transcript, which follows it.
    const inner = wrap.querySelector(".transcript-inner")!;
    for (let i = 0; i < 5; i++) {
      inner.insertAdjacentHTML("beforeend", `<article><button>Copy</button> answer ${i}</article>`);
      wrap.querySelector(".transcript")!.dispatchEvent(new Event("scroll", { bubbles: false }));
      await frame();
    }
    expect(marks().toastPlacements).toBe(placed);
    wrap.insertAdjacentHTML("beforeend", `<button data-box="16 700 56 784">Jump to latest</button>`);
    await frame();
    await frame();
    expect(marks().toastPlacements).toBe(placed + 1);
  });

  it("a toast whose Details open inside a stack held to its height is placed again", async () => {
    // The browser's observer, by hand: a size change of an element is
    // reported to whoever observes that element.
    const observers: Array<{ targets: Set<Element>; callback: ResizeObserverCallback }> = [];
    const Real = globalThis.ResizeObserver;
    globalThis.ResizeObserver = class {
      targets = new Set<Element>();
      constructor(public callback: ResizeObserverCallback) {
        observers.push(this);
      }
      observe(el: Element) {
        this.targets.add(el);
      }
      unobserve(el: Element) {
        this.targets.delete(el);
      }
      disconnect() {
        this.targets.clear();
      }
    } as unknown as typeof ResizeObserver;
    try {
      control = "340 16 492 784";
      act(() => setHome(true));
      await rendered();
      layerBox();
      act(() => toast("Failed to save", "error", "why"));
      await rendered();
      expect(stack().dataset.place).toBe("top-right");
      // Its Details open: the toast grows past the control below; the
      // stack, held to its height, does not change size.
      const toastEl = stack().querySelector<HTMLElement>(".toast")!;
      toastEl.dataset.h = "400";
      for (const o of observers) if (o.targets.has(toastEl)) o.callback([], o as unknown as ResizeObserver);
      await frame();
      await frame();
      expect(stack().dataset.place).not.toBe("top-right");
      expect(stack().style.maxHeight).not.toBe("120px");
    } finally {
      globalThis.ResizeObserver = Real;
    }
  });
});

describe("identical and many toasts", () => {
  it("seven identical notices stand as one, with their count", async () => {
    for (let i = 0; i < 7; i++) act(() => toast("A network error occurred. Please check your connection.", "error", "Connection reset by peer"));
    await rendered();
    expect(ui.get().toasts).toMatchObject([{ text: "A network error occurred. Please check your connection.", count: 7 }]);
    const shown = container.querySelectorAll(".toast");
    expect(shown).toHaveLength(1);
    expect(shown[0].querySelector(".toast-count")?.getAttribute("aria-label")).toBe("7 times");
    // Another text, tone or detail is another notice.
    act(() => toast("A network error occurred. Please check your connection.", "error", "Connection refused"));
    act(() => toast("A network error occurred. Please check your connection.", "info", "Connection reset by peer"));
    expect(ui.get().toasts.map((t) => t.count)).toEqual([7, 1, 1]);
  });

  it("beyond the cap the oldest goes, unless its Details were opened", async () => {
    act(() => toast("first", "error", "why"));
    const first = ui.get().toasts[0].id;
    // Details opened: held.
    act(() => container.querySelector<HTMLElement>(".toast summary")?.click());
    for (let i = 2; i <= MAX_TOASTS + 2; i++) act(() => toast(`notice ${i}`, "error"));
    const texts = ui.get().toasts.map((t) => t.text);
    expect(texts).toHaveLength(MAX_TOASTS);
    expect(texts[0]).toBe("first");
    expect(texts.at(-1)).toBe(`notice ${MAX_TOASTS + 2}`);
    act(() => dismissToast(first));
  });
});

describe("where a toast stack stands", () => {
  const area: Box = { top: 0, left: 0, bottom: 400, right: 600 };
  const box = (top: number, left: number, bottom: number, right: number): Box => ({ top, left, bottom, right });
  // Form rows across the whole width, 100 px apart: only the stretches
  // between them are free.
  const rows = [box(40, 0, 80, 600), box(140, 0, 180, 600), box(240, 0, 280, 600), box(340, 0, 380, 600)];
  it.each([
    ["no controls", [], [100], "top-right", box(0, 200, 100, 600), 1],
    ["one at the top right", [box(10, 500, 40, 590)], [100], "bottom-right", box(300, 200, 400, 600), 1],
    ["both right corners taken", [box(10, 500, 40, 590), box(360, 500, 390, 590)], [100], "top-left", box(0, 0, 100, 400), 1],
    ["three corners taken", [box(10, 500, 40, 590), box(360, 500, 390, 590), box(10, 10, 40, 100)], [100], "bottom-left", box(300, 0, 400, 400), 1],
    ["one just beside the stack", [box(10, 100, 40, 199)], [100], "top-right", box(0, 200, 100, 600), 1],
    // No corner: the first stretch it fits, kept clear of the rows.
    ["rows across the view, a stack that fits between them", rows, [50], "right", box(84, 200, 134, 600), 1],
    // No stretch holds it whole: the older notices fold into the count
    // above the newest.
    ["a form with one tall stretch, two tall notices", [box(0, 0, 40, 600), box(300, 0, 340, 600)], [150, 150], "right", box(44, 200, 234, 600), 1],
    // Not even the newest: the count alone, never over a row.
    ["rows across the view, a taller stack", rows, [60, 40], "top-right", box(0, 480, 32, 600), 0],
    ["nothing free at all", [box(0, 0, 400, 600)], [100], "covering", box(0, 480, 32, 600), 0],
  ] as const)("%s", (_, controls, heights, how, at, shown) => {
    const placed = placeStack(area, 400, heights, [...controls]);
    expect([placed.how, placed.shown]).toEqual([how, shown]);
    expect(placed.box).toEqual(at);
  });

  it("a stack taller than the area folds; the newest one stands", () => {
    const placed = placeStack(area, 400, [300, 300, 100], []);
    expect(placed.shown).toBe(1);
    expect(placed.box.bottom - placed.box.top).toBe(FOLD_HEIGHT + 8 + 100);
  });

  // Where it stood: top 150 on the right, 100 tall.
  const stood = (anchor: "top" | "bottom" = "top") => ({ box: box(150, 200, 250, 600), how: "right" as const, side: "right" as const, anchor, shown: 1, total: 1 });
  it.each([
    // Nothing under it: it stays, though a corner is free.
    ["nothing comes under it", [], box(150, 200, 250, 600), "kept"],
    ["a control beside it", [box(160, 0, 200, 150)], box(150, 200, 250, 600), "kept"],
    // A row scrolls into its lower part: up, the shortest way.
    ["a row comes under its lower part", [box(230, 0, 270, 600)], box(126, 200, 226, 600), "moved"],
    // One into its upper part: down below it.
    ["a row comes under its upper part", [box(140, 0, 170, 600)], box(174, 200, 274, 600), "moved"],
    // No room on its own edge: across to the other one, at the same height.
    ["its whole edge taken", [box(0, 500, 400, 600)], box(150, 0, 250, 400), "moved"],
  ] as const)("a stack that stood stays put unless a control comes under it: %s", (_, controls, at, how) => {
    const placed = placeStack(area, 400, [100], [...controls], stood());
    expect(placed.how).toBe(how);
    expect(placed.box).toEqual(at);
  });

  // Folded to its count at the top; the only place that holds a notice
  // lies far below.
  const folded = (total: number) => ({ box: box(0, 480, 32, 600), how: "right" as const, side: "right" as const, anchor: "top" as const, shown: 0, total });
  const farRoom = [box(36, 0, 300, 600)];
  it("a notice that just came stands wherever a place holds it, however far", () => {
    const placed = placeStack(area, 400, [60, 50], farRoom, folded(1));
    expect([placed.shown, placed.box]).toEqual([1, box(304, 200, 394, 600)]);
  });
  // Folding all of them weighed less than the move (160 px a notice): the
  // reader saw a bare count while a place held the newest.
  it.each([
    ["two", [60, 50]],
    ["four", [80, 70, 60, 50]],
    ["seven", [80, 80, 80, 80, 70, 60, 50]],
  ])("%s notices that already stood: the newest stands wherever a place holds it, however far", (_, heights) => {
    const placed = placeStack(area, 400, heights, farRoom, folded(heights.length));
    expect([placed.shown, placed.box]).toEqual([1, box(304, 200, 394, 600)]);
  });
  it("while the page scrolls under a standing notice, it folds where it stands rather than jump far; at rest it stands far", () => {
    const standing = { box: box(0, 200, 60, 600), how: "top-right" as const, side: "right" as const, anchor: "top" as const, shown: 1, total: 1 };
    const under = [box(40, 0, 300, 600)];
    const scrolling = placeStack(area, 400, [60], under, standing, true);
    expect([scrolling.shown, scrolling.box.top]).toEqual([0, 0]);
    const atRest = placeStack(area, 400, [60], under, standing);
    expect([atRest.shown, atRest.box]).toEqual([1, box(304, 200, 364, 600)]);
  });
  it("a folded stack with no place that holds its newest stays a count where it is", () => {
    const placed = placeStack(area, 400, [60, 150], farRoom, folded(2));
    expect([placed.how, placed.shown, placed.box]).toEqual(["kept", 0, box(0, 480, 32, 600)]);
  });

  it("a stack that stood in a bottom corner grows upwards", () => {
    const placed = placeStack(area, 400, [100, 60], [], { ...stood("bottom"), box: box(300, 200, 400, 600) });
    expect(placed.box).toEqual(box(232, 200, 400, 600));
  });
});
