// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { createElement, useState } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";
import { toast, ui } from "../stores";
import { Dialog } from "./Dialog";
import { Toasts } from "./Toasts";

const rendered = async () => {
  for (let i = 0; i < 3; i++) await Promise.resolve();
};

let setOpen: (open: boolean) => void = () => {};

function Page() {
  const [open, set] = useState(false);
  setOpen = set;
  return createElement(
    "div",
    null,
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
  ui.reset();
  await rendered();
});

const dialog = () => document.querySelector<HTMLElement>("[role=dialog]");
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
