// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { createElement, createRef, useState, type RefObject } from "react";
import { act } from "preact/test-utils";
import { createRoot } from "react-dom/client";
import { installAutoFocus } from "./autofocus";

installAutoFocus();

let setShown: (shown: boolean) => void = () => {};
let setCount: (n: number) => void = () => {};
const own: RefObject<HTMLInputElement | null> = createRef<HTMLInputElement>();

// An "other" input that holds focus, and a picker input with autoFocus that
// appears later, as a menu or picker opened after the page loaded does.
function Page() {
  const [shown, show] = useState(false);
  const [count, count_] = useState(0);
  setShown = show;
  setCount = count_;
  return createElement(
    "div",
    null,
    createElement("input", { id: "other" }),
    shown && createElement("input", { id: "picker", autoFocus: true, ref: own, "data-count": count }),
  );
}

const container = document.createElement("div");
document.body.appendChild(container);
const root = createRoot(container);
afterEach(() => act(() => setShown(false)));

describe("autoFocus", () => {
  it("focuses an element each time it enters the page, keeps its own ref, leaves focus alone on re-render", () => {
    act(() => root.render(createElement(Page)));
    const other = () => document.getElementById("other") as HTMLInputElement;
    for (const round of [1, 2]) {
      other().focus();
      act(() => setShown(true));
      const picker = document.getElementById("picker");
      expect(document.activeElement, `round ${round}`).toBe(picker);
      // Focused here only: no attribute for the browser to act on later.
      expect(picker?.hasAttribute("autofocus")).toBe(false);
      expect(own.current).toBe(picker);
      other().focus();
      act(() => setCount(round));
      expect(document.activeElement).toBe(other());
      act(() => setShown(false));
      expect(own.current).toBeNull();
    }
  });
});
