// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { act } from "preact/test-utils";
import type { ToolItem } from "../events/transcript";
import { ToolCard } from "./Transcript";

const tool = (patch: Partial<ToolItem>): ToolItem => ({
  id: "t",
  type: "tool_execution",
  sequence: 0,
  createdAt: 0,
  status: "completed",
  toolName: "lookup",
  toolUseId: "toolu_1",
  executionId: "t",
  parameters: { city: "Atlantis" },
  startedAt: 0,
  executionTimeMs: 12,
  ...patch,
});

let root: Root | null = null;
let container: HTMLElement;

// The card of `item`, expanded.
function openCard(item: ToolItem): HTMLElement {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  act(() => root!.render(createElement(ToolCard, { item })));
  act(() => container.querySelector<HTMLButtonElement>(".tool-head")!.click());
  return container;
}

const rawButtons = () => [...container.querySelectorAll<HTMLButtonElement>(".tool-result-head button")];
const headings = () => [...container.querySelectorAll(".tool-result-head h4")].map((h) => h.textContent);

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = null;
});

describe("an expanded tool card", () => {
  it.each([
    ["a result", tool({ result: { content: [{ type: "text", text: "Sunny" }] } }), "Result", "Sunny", '"text": "Sunny"'],
    // A failed call has no result, only the error as the registry sent it:
    // it reads with the desk's name, and "Show raw" gives the text as sent.
    [
      "an error",
      tool({ status: "error", result: null, error: "Tool 'lookup' not found in desk desk-404" }),
      "Error",
      "Tool 'lookup' not found",
      "Tool 'lookup' not found in desk desk-404",
    ],
  ])("%s: read as a person reads it, the raw form one press away, the button naming what it does", (_what, item, heading, readable, raw) => {
    openCard(item);
    expect(headings()).toEqual([heading]);
    const [toggle] = rawButtons();
    expect(toggle.textContent).toBe("Show raw");
    expect(container.querySelector(".tool-body")!.textContent).toContain(readable);
    act(() => toggle.click());
    expect(toggle.textContent).toBe("Hide raw");
    expect(container.querySelector(".tool-body .codeblock")!.textContent).toContain(raw);
    act(() => toggle.click());
    expect(toggle.textContent).toBe("Show raw");
    expect(container.querySelector(".tool-body .codeblock")).toBeNull();
  });

  it("says in words that an image could not be shown, instead of an empty box", () => {
    openCard(tool({ result: { content: [{ type: "image", data: "aGk=", mimeType: "image/png" }] } }));
    const image = container.querySelector<HTMLImageElement>(".tool-result img")!;
    expect(image.getAttribute("src")).toBe("data:image/png;base64,aGk=");
    act(() => {
      image.dispatchEvent(new Event("error"));
    });
    expect(container.querySelector(".tool-result img")).toBeNull();
    expect(container.querySelector(".tool-result")!.textContent).toBe("The tool's image could not be shown (image/png).");
  });
});
