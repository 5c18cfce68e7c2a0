// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { act } from "preact/test-utils";
import type { FailureFacts, MCPServer } from "../api/types";
import { emptyDeskMcp, reduceStatus, type McpByDesk } from "../events/mcp";
import type { ToolItem } from "../events/transcript";
import { desks, mcp, resetAll } from "../stores";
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
  resetAll();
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

describe("a failed call's card", () => {
  const facts = (patch: Partial<FailureFacts>): FailureFacts => ({
    vendor: null,
    step: "request",
    statusCode: null,
    unreachable: false,
    reason: null,
    exitStatus: null,
    signal: null,
    ...patch,
  });
  const CUT = "transfer closed with 223 bytes remaining to read";
  const failed = (error: string, f: FailureFacts | null) => tool({ status: "error", result: null, error, facts: f });
  const errorText = () => container.querySelector(".tool-body .error-text")!.textContent;

  // Worded from the call's facts with the connection's sentences, never
  // the transport's words nor a success status; the server is named when
  // the desk knows which one offers the tool.
  it.each([
    ["cut off after a 200 head", CUT, facts({ step: "reply", statusCode: 200, reason: "cut_off" }), "The tool server's answer was cut off before it ended. Please try again."],
    ["a portal page", "The server answered with text/html, not a JSON-RPC message", facts({ step: "reply", statusCode: 200, reason: "not_vendor" }), "Could not reach the tool server: something on the network answered in its place. Check its address and your connection."],
    ["a 500", "HTTP 500 Internal Server Error", facts({ step: "status", statusCode: 500 }), "The call to the tool server failed: the server answered HTTP 500."],
    ["no answer in time", "Tool execution timed out after 30 seconds", facts({ reason: "timeout" }), "The tool server took too long to answer. Please try again."],
    ["a process that exited", "MCP server 'Local' exited (exit status 3)", facts({ step: "other", reason: "stopped", exitStatus: 3 }), "The tool server stopped (exit status 3)."],
    ["an answer without a message", "empty answer", facts({ step: "reply", statusCode: 202, reason: "no_message" }), "The tool server answered without a message. Check its address."],
    ["unreachable", "Couldn't connect to server", facts({ unreachable: true }), "Could not reach the tool server. Check its address and your connection."],
    ["an answer dropped", "The server closed the connection before answering (Empty reply from server)", facts({ step: "request", reason: "dropped" }), "The tool server closed the connection before answering. Please try again."],
    ["a disconnect during the call", "MCP server 'Local' was disconnected", facts({ step: "other", reason: "stopped" }), "The tool server's session ended."],
    // What the tool itself said when it reported a failure: as it said it.
    ["the tool's own error", "City not found", facts({ step: "other" }), "City not found"],
    // Stored by an earlier release, without facts: as it came, unless it
    // carries a reply body.
    ["no facts", "City not found", null, "City not found"],
    ["no facts, a body", 'Bad answer: {"jsonrpc":"2.0","error":{"code":-32000}}', null, "The tool server could not answer. Please try again."],
  ])("%s", (_what, error, f, text) => {
    openCard(failed(error, f));
    expect(errorText()).toBe(text);
    expect(errorText()).not.toMatch(/HTTP 2\d\d|transfer closed/);
  });

  it("names the server that offered the tool, also after it stopped", () => {
    desks.set((s) => ({ ...s, activeId: "desk-1" }));
    const stopped = facts({ step: "other", reason: "stopped", signal: 9 });
    let all: McpByDesk = { "desk-1": { ...emptyDeskMcp(), servers: [{ id: 4, name: "Local" } as MCPServer] } };
    const base = { desk_id: "desk-1", server_id: "4", server_name: "Local", resources: [], prompts: [], error: null, failure: null };
    all = reduceStatus(all, { ...base, status: "Connected", tools: [{ name: "lookup" }] }, 1);
    all = reduceStatus(all, { ...base, status: "Error", tools: null, resources: null, prompts: null, error: "exited", failure: stopped }, 2);
    mcp.set(all);
    openCard(failed("MCP server 'Local' exited (signal 9)", stopped));
    expect(errorText()).toBe("Local stopped (killed by SIGKILL).");
  });

  it("shows under Show raw the failure as it came, not the sentence again", () => {
    const f = facts({ step: "reply", statusCode: 200, reason: "cut_off" });
    openCard(failed(CUT, f));
    const [toggle] = rawButtons();
    act(() => toggle.click());
    const raw = container.querySelector(".tool-body .codeblock")!.textContent!;
    expect(JSON.parse(raw)).toEqual({ error: CUT, failure: f });
    expect(raw).not.toContain("cut off before it ended");
  });
});

