// @vitest-environment happy-dom
// The transcript's place in a conversation, on a small stand-in for layout
// (happy-dom lays nothing out): every row of the log is ROW px tall and the
// view shows VIEW px of it.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement, useState } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";
import { append, emptyTranscript, type Transcript as Log } from "../events/transcript";
import { handleInteractionEvent, resetConversationLogic, sendMessage } from "../logic/conversations";
import { conversations, resetAll } from "../stores";
import { FakeBridge } from "../test/fakeBridge";
import { Transcript } from "./Transcript";

const ROW = 100;
const VIEW = 300;

const isView = (el: Element) => el.classList.contains("transcript");
const rowsOf = (view: Element) => [...(view.querySelector(".transcript-inner")?.children ?? [])];
const offsets = new WeakMap<Element, number>();
const scrollTop = Object.getOwnPropertyDescriptor(Element.prototype, "scrollTop")!;
const scrollHeight = Object.getOwnPropertyDescriptor(Element.prototype, "scrollHeight")!;
const clientHeight = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
const rect = Element.prototype.getBoundingClientRect;
const box = (top: number, height: number) => ({ top, bottom: top + height, left: 0, right: 760, width: 760, height, x: 0, y: top }) as DOMRect;

Object.defineProperties(HTMLElement.prototype, {
  scrollHeight: {
    configurable: true,
    get(this: HTMLElement) {
      return isView(this) ? Math.max(VIEW, rowsOf(this).length * ROW) : scrollHeight.get!.call(this);
    },
  },
  clientHeight: {
    configurable: true,
    get(this: HTMLElement) {
      return isView(this) ? VIEW : clientHeight.get!.call(this);
    },
  },
  // As a browser does: clamped to the content, and a change is announced
  // by a scroll event after the task that made it.
  scrollTop: {
    configurable: true,
    get(this: HTMLElement) {
      return isView(this) ? (offsets.get(this) ?? 0) : scrollTop.get!.call(this);
    },
    set(this: HTMLElement, value: number) {
      if (!isView(this)) return scrollTop.set!.call(this, value);
      const next = Math.max(0, Math.min(value, this.scrollHeight - VIEW));
      if (next === (offsets.get(this) ?? 0)) return;
      offsets.set(this, next);
      queueMicrotask(() => this.dispatchEvent(new Event("scroll")));
    },
  },
});
HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
  if (isView(this)) return box(0, VIEW);
  const view = this.closest(".transcript");
  const at = view ? rowsOf(view).indexOf(this) : -1;
  return at >= 0 ? box(at * ROW - view!.scrollTop, ROW) : rect.call(this);
};

afterAll(() => {
  for (const name of ["scrollHeight", "clientHeight", "scrollTop"]) delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
  HTMLElement.prototype.getBoundingClientRect = rect;
});

const settled = async () => {
  for (let i = 0; i < 6; i++) await act(async () => await Promise.resolve());
};

// A stored conversation: `answers` exchanges of a question and a long answer.
function stored(id: number, answers: number): Log {
  let t = emptyTranscript();
  for (let i = 0; i < answers; i++) {
    t = append(t, { id: `${id}-q${i}`, type: "user", content: `Question ${i}`, fileResourceIds: [], status: "completed", createdAt: 0 });
    t = append(t, { id: `${id}-a${i}`, type: "assistant", content: `Answer ${i}`, thoughts: null, status: "completed", createdAt: 0 });
  }
  return t;
}

let open: (id: number) => void = () => {};
function Chat() {
  const [id, setId] = useState(1);
  open = setId;
  return createElement(Transcript, { conversationId: id, empty: null });
}

const view = () => document.querySelector<HTMLElement>(".transcript")!;
const atEnd = () => view().scrollTop === view().scrollHeight - VIEW;
const jump = () => document.querySelector(".jump")?.textContent ?? null;
// The reader scrolls to `top`.
async function scrollTo(top: number) {
  view().scrollTop = top;
  await settled();
}
const answer = (conversationId: number, content: string) =>
  act(() => handleInteractionEvent("llm-content-received", { conversationId, content, interactionRound: 1, isFinal: true, thoughts: null }));

let bridge: FakeBridge;
const container = document.createElement("div");
document.body.appendChild(container);
const root = createRoot(container);

beforeEach(async () => {
  resetAll();
  resetConversationLogic();
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = new FakeBridge().install();
  conversations.set((s) => ({ ...s, transcripts: { 1: stored(1, 2), 2: stored(2, 6) } }));
  act(() => root.render(createElement(Chat)));
  await settled();
});
afterEach(async () => {
  act(() => root.render(null));
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("the transcript's place", () => {
  it("opens a conversation at its end, whatever was scrolled in the one before", async () => {
    expect(atEnd()).toBe(true);
    await scrollTo(0);
    expect(atEnd()).toBe(false);

    act(() => open(2));
    await settled();
    expect(view().querySelector("article")?.dataset.id).toBe("2-q0");
    expect(atEnd()).toBe(true);
    expect(jump()).toBeNull();

    // Back to the first: at its end too, not where it was left.
    act(() => open(1));
    await settled();
    expect(atEnd()).toBe(true);
    expect(jump()).toBeNull();
  });

  it.each([
    ["in the conversation opened after one scrolled up", true],
    ["in the conversation the reader scrolled up in", false],
  ])("brings the user's sent message and its answer into view: %s", async (_, switched) => {
    await scrollTo(0);
    if (switched) {
      act(() => open(2));
      await settled();
      await scrollTo(ROW);
    }
    const id = switched ? 2 : 1;
    // The request stays out while the model answers.
    bridge.hold("execute_llm_interaction");
    act(() => void sendMessage("d1", id, "One more thing", []));
    await settled();
    expect(atEnd()).toBe(true);
    await answer(id, "Here it is.");
    await settled();
    expect(atEnd()).toBe(true);
    expect(jump()).toBeNull();
    const items = [...view().querySelectorAll("article")].slice(-2);
    expect(items.map((a) => a.textContent)).toEqual([expect.stringContaining("One more thing"), expect.stringContaining("Here it is.")]);
  });

  it("counts in \"Jump to latest\" only what arrived in this conversation while scrolled up in it, never its stored items", async () => {
    await scrollTo(0);
    await answer(1, "Arrived while scrolled up.");
    await settled();
    expect(jump()).toBe("Jump to latest (1)");

    act(() => open(2));
    await settled();
    expect(jump()).toBeNull();
    await scrollTo(0);
    await answer(2, "First new one.");
    await answer(2, "Second new one.");
    await settled();
    expect(jump()).toBe("Jump to latest (2)");
    // The first item in view stays where it was.
    expect(view().scrollTop).toBe(0);
  });
});
