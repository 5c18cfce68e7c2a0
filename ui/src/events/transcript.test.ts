import { describe, expect, it } from "vitest";
import type { ChatMessageItem } from "../api/types";
import {
  append,
  buildHistory,
  emptyTranscript,
  fromStored,
  MAX_ITEMS,
  mergeLoaded,
  reduceInteraction,
  shouldRetitle,
  titleFor,
  type ReduceContext,
  type StreamItem,
  type Transcript,
} from "./transcript";

const ctx: ReduceContext = { now: () => 1_700_000_000_000, random: () => "abc123", locale: "en-US" };
const items = (t: Transcript) => t.order.map((id) => t.byId[id]);
const user = (id: string, status: StreamItem["status"] = "sending", content = "hi"): StreamItem =>
  ({ id, type: "user", content, fileResourceIds: [], status, createdAt: Date.UTC(2026, 0, 2, 3, 4, 5), sequence: 0 }) as StreamItem;

function withUser(): Transcript {
  return { ...append(emptyTranscript(), user("u1")), busy: true };
}

describe("transcript reducer", () => {
  it("appends an assistant item and completes the user item", () => {
    const t = reduceInteraction(withUser(), "llm-content-received", { conversationId: 1, content: "Hello", thoughts: "hmm", interactionRound: 2 }, ctx);
    const [u, a] = items(t);
    expect(u.status).toBe("completed");
    expect(a).toMatchObject({ id: "assistant_1700000000000_abc123", type: "assistant", content: "Hello", thoughts: "hmm", round: 2, status: "completed" });
    expect(t.busy).toBe(true);
  });

  it("puts thoughts on the last assistant item, and nowhere without one", () => {
    const none = withUser();
    expect(reduceInteraction(none, "llm-thoughts-received", { thoughts: "x" }, ctx)).toBe(none);
    let t = reduceInteraction(none, "llm-content-received", { content: "a" }, { ...ctx, random: () => "one" });
    t = reduceInteraction(t, "llm-content-received", { content: "b" }, { ...ctx, random: () => "two" });
    t = reduceInteraction(t, "llm-thoughts-received", { thoughts: "deep" }, ctx);
    expect(items(t).map((i) => (i.type === "assistant" ? i.thoughts : null))).toEqual([null, null, "deep"]);
  });

  it("runs a tool item from loading to completed, and ignores unknown ids", () => {
    let t = reduceInteraction(withUser(), "tool-execution-started", {
      toolExecutionId: "exec-1", toolUseId: "tu-1", toolName: "files.read", parameters: { path: "/a" }, startedAt: 5,
    }, ctx);
    expect(items(t)[1]).toMatchObject({ id: "exec-1", type: "tool_execution", status: "loading", startedAt: 5, parameters: { path: "/a" } });
    const before = t;
    t = reduceInteraction(t, "tool-execution-completed", { toolExecutionId: "nope", success: true }, ctx);
    expect(t).toBe(before);
    t = reduceInteraction(t, "tool-execution-completed", { toolExecutionId: "exec-1", success: true, resultData: { ok: 1 }, errorMessage: null, executionTimeMs: 1200 }, ctx);
    expect(items(t)[1]).toMatchObject({ status: "completed", result: { ok: 1 }, executionTimeMs: 1200 });
    // Only that item's entry changed.
    expect(t.byId.u1).toBe(before.byId.u1);
    t = reduceInteraction(t, "tool-execution-started", { toolExecutionId: "exec-2", toolName: "x", startedAt: 6 }, ctx);
    t = reduceInteraction(t, "tool-execution-completed", { toolExecutionId: "exec-2", success: false, errorMessage: "Tool execution timed out", executionTimeMs: 30000 }, ctx);
    expect(t.byId["exec-2"]).toMatchObject({ status: "error", error: "Tool execution timed out" });
  });

  it.each([
    ["no content at all", [""]],
    ["one empty text block", ["  "]],
  ])("an answer with %s marks the message unanswered when the turn ends", (_name, contents) => {
    let t = withUser();
    for (const content of contents) t = reduceInteraction(t, "llm-content-received", { content, interactionRound: 1, isFinal: true }, ctx);
    expect(t.byId.u1.status).toBe("completed");
    t = reduceInteraction(t, "interaction-complete", { conversationId: 1 }, ctx);
    expect(t.byId.u1).toMatchObject({ status: "error", noAnswer: true });
    expect(buildHistory(t)).toEqual([]);
  });

  it.each([
    ["a text", [["llm-content-received", { content: "Hi." }]]],
    ["thoughts alone", [["llm-content-received", { content: "", thoughts: "pondering" }]]],
    ["a tool call after an empty round", [
      ["llm-content-received", { content: "" }],
      ["tool-execution-started", { toolExecutionId: "e", toolName: "t", startedAt: 1 }],
      ["tool-execution-completed", { toolExecutionId: "e", success: true, executionTimeMs: 3 }],
      ["llm-content-received", { content: "" }],
    ]],
  ] as const)("an answer with %s is an answer", (_name, events) => {
    let t = withUser();
    for (const [name, payload] of events) t = reduceInteraction(t, name, payload, ctx);
    t = reduceInteraction(t, "interaction-complete", { conversationId: 1 }, ctx);
    expect(t.byId.u1.status).toBe("completed");
    expect(t.byId.u1).not.toHaveProperty("noAnswer");
  });

  it("interaction-complete clears busy", () => {
    const t = reduceInteraction(withUser(), "interaction-complete", { conversationId: 1 }, ctx);
    expect(t.busy).toBe(false);
  });

  it("interaction-error fails loading items and adds the rewritten notice", () => {
    let t = reduceInteraction(withUser(), "tool-execution-started", { toolExecutionId: "e", toolName: "t", startedAt: 1 }, ctx);
    t = reduceInteraction(t, "interaction-error", { error: "Overloaded", errorType: "api-error" }, ctx);
    expect(t.busy).toBe(false);
    expect(t.byId.e.status).toBe("error");
    expect(items(t).at(-1)).toMatchObject({
      id: "system_1700000000000_abc123", type: "system", level: "error",
      content: "Claude is experiencing high demand. Please try again in a few moments.",
    });
  });

  it.each([
    [
      "a server error",
      { error: "API request failed: {\"type\":\"api_error\"}", failure: { vendor: "anthropic", step: "status", statusCode: 500, unreachable: false, reason: null, exitStatus: null, signal: null } },
      "Claude had a problem answering (HTTP 500). Please try again.",
    ],
    [
      "a lost connection",
      { error: "Request failed: Empty reply from server", failure: { vendor: "anthropic", step: "request", statusCode: null, unreachable: true, reason: null, exitStatus: null, signal: null } },
      "Could not reach Claude. Please check your connection.",
    ],
  ] as const)("interaction-error after %s keeps the reason under the notice and marks the message unanswered", (_, payload, shown) => {
    const t = reduceInteraction(withUser(), "interaction-error", { conversationId: 1, errorType: "api-error", ...payload }, ctx);
    expect(items(t).at(-1)).toMatchObject({ type: "system", level: "error", content: shown, detail: payload.error });
    expect(t.byId.u1).toMatchObject({ status: "error", noAnswer: true });
  });

  it("a notice shown as sent has no details; an answered message is not marked", () => {
    let t = reduceInteraction(withUser(), "llm-content-received", { content: "partial" }, ctx);
    t = reduceInteraction(t, "interaction-error", { error: "Tool failed: boom", errorType: "tool-error" }, ctx);
    expect(items(t).at(-1)).not.toHaveProperty("detail");
    expect(t.byId.u1).toMatchObject({ status: "completed" });
    expect(t.byId.u1).not.toHaveProperty("noAnswer");
  });

  it("interaction-cancelled undoes assistant errors, cancels running tools and says so", () => {
    let t = append(withUser(), { id: "a1", type: "assistant", content: "x", thoughts: null, status: "error", createdAt: 1 });
    t = reduceInteraction(t, "tool-execution-started", { toolExecutionId: "slow", toolName: "sleep", startedAt: 1 }, ctx);
    t = reduceInteraction(t, "tool-execution-started", { toolExecutionId: "done", toolName: "x", startedAt: 1 }, ctx);
    t = reduceInteraction(t, "tool-execution-completed", { toolExecutionId: "done", success: true, executionTimeMs: 3 }, ctx);
    t = reduceInteraction(t, "interaction-cancelled", { conversationId: 1, cancelledTools: 1 }, ctx);
    expect(t.busy).toBe(false);
    expect(t.byId.a1.status).toBe("completed");
    expect(t.byId.slow).toMatchObject({ status: "error", cancelled: true });
    expect(t.byId.done).toMatchObject({ status: "completed" });
    expect(items(t).at(-1)).toMatchObject({ type: "system", level: "info", content: "User cancelled interaction" });
  });

  it("a call the engine stopped for the user's Stop is cancelled, not failed", () => {
    // The engine reports each stopped call as failed before "interaction-cancelled".
    let t = reduceInteraction(withUser(), "tool-execution-started", { toolExecutionId: "slow", toolName: "slow", startedAt: 1 }, ctx);
    t = reduceInteraction(t, "tool-execution-started", { toolExecutionId: "bad", toolName: "x", startedAt: 1 }, ctx);
    t = reduceInteraction(t, "tool-execution-completed", { toolExecutionId: "bad", success: false, errorMessage: "it went wrong", executionTimeMs: 5 }, ctx);
    t = reduceInteraction(t, "tool-execution-completed", { toolExecutionId: "slow", success: false, resultData: null, errorMessage: "Cancelled by user", executionTimeMs: 1500 }, ctx);
    t = reduceInteraction(t, "interaction-cancelled", { conversationId: 1, cancelledTools: 1 }, ctx);
    expect(t.byId.slow).toMatchObject({ status: "error", cancelled: true, executionTimeMs: 1500 });
    expect(t.byId.bad).toMatchObject({ status: "error", cancelled: false, error: "it went wrong" });
  });

  it("keeps at most 1000 items, dropping the oldest", () => {
    let t = emptyTranscript();
    for (let i = 0; i < MAX_ITEMS; i++) t = append(t, { id: `s${i}`, type: "system", level: "info", content: String(i), status: "completed", createdAt: i });
    t = reduceInteraction(t, "llm-content-received", { content: "new" }, ctx);
    expect(t.order).toHaveLength(MAX_ITEMS);
    expect(t.byId.s0).toBeUndefined();
    expect(t.order[0]).toBe("s1");
    expect(t.dropped).toBe(1);
    expect(t.byId[t.order.at(-1)!]).toMatchObject({ content: "new" });
  });
});

const stored = (p: Partial<ChatMessageItem>): ChatMessageItem => ({
  item_id: "i", conversation_id: 1, item_type: "user", sequence: 0, round_number: null, content: null, thoughts: null,
  tool_name: null, tool_use_id: null, execution_id: null, parameters: null, result: null, error: null,
  execution_time_ms: null, level: null, file_resource_ids: null, metadata: null, created_at: "2026-01-02 03:04:05", ...p,
});

describe("stored items", () => {

  it("orders by sequence, parses JSON fields, reads zone-less times as UTC and rewrites errors", () => {
    const t = fromStored([
      stored({ item_id: "s", item_type: "system", sequence: 3, level: "error", content: "rate_limit_error" }),
      stored({ item_id: "t", item_type: "tool_execution", sequence: 2, tool_name: "files.read", parameters: '{"path":"/a"}', result: '{"n":1}', execution_time_ms: 12 }),
      stored({ item_id: "u", item_type: "user", sequence: 0, content: "hi", file_resource_ids: '["r1","r2"]' }),
      stored({ item_id: "a", item_type: "assistant", sequence: 1, content: "yo", created_at: "2026-01-02T03:04:05+02:00" }),
    ]);
    expect(t.order).toEqual(["u", "a", "t", "s"]);
    expect(t.byId.u).toMatchObject({ fileResourceIds: ["r1", "r2"], createdAt: Date.UTC(2026, 0, 2, 3, 4, 5) });
    expect(t.byId.a.createdAt).toBe(Date.UTC(2026, 0, 2, 1, 4, 5));
    expect(t.byId.t).toMatchObject({ parameters: { path: "/a" }, result: { n: 1 }, status: "completed" });
    expect(t.byId.s).toMatchObject({ content: "You're sending messages too quickly. Please wait a moment.", detail: "rate_limit_error" });
  });

  // A reload shows a failed turn as it was shown live, from the facts kept
  // with the notice: the plain text, the stored reason under Details, the
  // message marked unanswered. (Each reply form the native side writes is in
  // api/failureWording.test.ts.)
  const kept = (failure: object) => JSON.stringify({ failure: { vendor: "anthropic", statusCode: null, unreachable: false, ...failure } });
  it.each([
    ["a server error", 'API request failed: {"type":"error","error":{"type":"api_error"}}', kept({ step: "status", statusCode: 500 }), "Claude had a problem answering (HTTP 500). Please try again."],
    ["a dropped connection", "Request failed: Empty reply from server", kept({ step: "request", unreachable: true }), "Could not reach Claude. Please check your connection."],
  ])("reads %s back as it was shown live", (_name, raw, metadata, shown) => {
    const t = fromStored([
      stored({ item_id: "u", sequence: 0, content: "why?" }),
      stored({ item_id: "s", item_type: "system", sequence: 1, level: "error", content: raw, metadata }),
      stored({ item_id: "u2", sequence: 2, content: "again" }),
      stored({ item_id: "a2", item_type: "assistant", sequence: 3, content: "Here." }),
    ], "anthropic", "en-US");
    expect(t.byId.s).toMatchObject({ content: shown, detail: raw });
    expect(t.byId.u).toMatchObject({ status: "error", noAnswer: true });
    expect(t.byId.u2.status).toBe("completed");
    expect(t.byId.u2).not.toHaveProperty("noAnswer");
  });

  it("shows a notice stored before facts were kept as it was stored", () => {
    const raw = "Request failed: Empty reply from server";
    const t = fromStored([stored({ item_id: "s", item_type: "system", level: "error", content: raw })], "anthropic", "en-US");
    expect(t.byId.s).toMatchObject({ content: raw });
    expect(t.byId.s).not.toHaveProperty("detail");
  });

  it.each<[string, Partial<ChatMessageItem>[], boolean]>([
    ["an empty answer", [{ item_type: "assistant", content: "" }], true],
    ["an empty answer, then a later question", [{ item_type: "assistant", content: " " }, { item_type: "user", content: "hello?" }], true],
    ["an answer", [{ item_type: "assistant", content: "Yes." }], false],
    ["thoughts alone", [{ item_type: "assistant", content: "", thoughts: "hmm" }], false],
    ["an empty round that called a tool", [{ item_type: "assistant", content: "" }, { item_type: "tool_execution", tool_name: "t", parameters: "{}" }], false],
    ["a failure after an answer", [{ item_type: "assistant", content: "Partly." }, { item_type: "system", level: "error", content: "Tool failed" }], false],
    ["a cancellation", [{ item_type: "system", level: "info", content: "User cancelled interaction" }], false],
    ["nothing yet", [], false],
  ])("a stored question followed by %s: unanswered %s", (_name, after, marked) => {
    const t = fromStored([stored({ item_id: "u", sequence: 0, content: "q" }), ...after.map((p, i) => stored({ item_id: `x${i}`, sequence: i + 1, ...p }))]);
    expect(t.byId.u.status).toBe(marked ? "error" : "completed");
    expect(!!(t.byId.u as { noAnswer?: boolean }).noAnswer).toBe(marked);
  });

  it("unmarks a stored empty round whose turn still runs: its tool starts, or the view it joins is busy", () => {
    const loaded = () => fromStored([stored({ item_id: "u", sequence: 0, content: "q" }), stored({ item_id: "a", item_type: "assistant", sequence: 1, content: "" })]);
    expect(loaded().byId.u.status).toBe("error");
    const started = reduceInteraction(loaded(), "tool-execution-started", { toolExecutionId: "e", toolName: "t", startedAt: 1 }, ctx);
    expect(started.byId.u.status).toBe("completed");
    expect(started.byId.u).not.toHaveProperty("noAnswer");
    const busy = mergeLoaded(loaded(), { ...emptyTranscript(), busy: true });
    expect(busy.byId.u.status).toBe("completed");
    // A failed turn stays failed whatever follows.
    const failed = fromStored([stored({ item_id: "u", sequence: 0, content: "q" }), stored({ item_id: "s", item_type: "system", sequence: 1, level: "error", content: "boom" })]);
    expect(mergeLoaded(failed, { ...emptyTranscript(), busy: true }).byId.u).toMatchObject({ status: "error", noAnswer: true });
  });

  it("reads a call stopped by the user's Stop as cancelled, other failures as failed", () => {
    const t = fromStored([
      stored({ item_id: "c", item_type: "tool_execution", sequence: 0, tool_name: "slow", parameters: "{}", error: "Cancelled by user", execution_time_ms: 1500 }),
      stored({ item_id: "f", item_type: "tool_execution", sequence: 1, tool_name: "x", parameters: "{}", error: "Tool execution timed out" }),
    ]);
    expect(t.byId.c).toMatchObject({ status: "error", cancelled: true });
    expect(t.byId.f).toMatchObject({ status: "error", cancelled: false });
  });
});

describe("loading a conversation that has live items", () => {
  // What an earlier load showed: one exchange, under the store's ids.
  const earlier = [
    stored({ item_id: "u0", sequence: 0, content: "yes" }),
    stored({ item_id: "a0", item_type: "assistant", sequence: 1, content: "Noted.", round_number: 1 }),
  ];
  const turnStored = {
    user: stored({ item_id: "u1", sequence: 2, content: "yes" }),
    ask: stored({ item_id: "a1", item_type: "assistant", sequence: 3, content: "Let me run it.", round_number: 1 }),
    tool: stored({ item_id: "tool_exec_exec-1", item_type: "tool_execution", sequence: 4, tool_name: "slow", execution_id: "exec-1", parameters: "{}", result: '"done"', execution_time_ms: 2000 }),
    answer: stored({ item_id: "a2", item_type: "assistant", sequence: 5, content: "It is done.", round_number: 2 }),
  };
  let n = 0;
  const step = (t: Transcript, name: Parameters<typeof reduceInteraction>[1], payload: Record<string, unknown>) =>
    reduceInteraction(t, name, { conversationId: 1, ...payload }, { ...ctx, random: () => `r${n++}` });
  // The view as events left it: the earlier exchange, then the sent message
  // ("user_live") and what the turn's events appended up to `upTo`.
  function live(upTo: "sent" | "running" | "ended"): Transcript {
    let t = append({ ...fromStored(earlier), busy: true }, { ...user("user_live"), content: "yes" } as never);
    if (upTo === "sent") return t;
    t = step(t, "llm-content-received", { content: "Let me run it.", interactionRound: 1 });
    t = step(t, "tool-execution-started", { toolExecutionId: "exec-1", toolName: "slow", startedAt: 5 });
    if (upTo === "running") return t;
    t = step(t, "tool-execution-completed", { toolExecutionId: "exec-1", success: true, resultData: "done", executionTimeMs: 2000 });
    t = step(t, "llm-content-received", { content: "It is done.", interactionRound: 2 });
    return step(t, "interaction-complete", {});
  }

  it.each([
    ["a tool still running: stored items once, the running call after them", "running", [turnStored.user, turnStored.ask],
      [["u0", "completed"], ["a0", "completed"], ["u1", "completed"], ["a1", "completed"], ["exec-1", "loading"]], true],
    ["a turn that ended off screen: the stored items alone", "ended", Object.values(turnStored),
      [["u0", "completed"], ["a0", "completed"], ["u1", "completed"], ["a1", "completed"], ["tool_exec_exec-1", "completed"], ["a2", "completed"]], false],
    ["the same text again, not stored yet: the live message kept", "sent", [],
      [["u0", "completed"], ["a0", "completed"], ["user_live", "sending"]], true],
    ["the same text again, stored: paired with its stored twin, not with the earlier one", "sent", [turnStored.user],
      [["u0", "completed"], ["a0", "completed"], ["u1", "completed"]], true],
  ] as const)("%s", (_name, upTo, more, expected, busy) => {
    const merged = mergeLoaded(fromStored([...earlier, ...more]), live(upTo));
    expect(items(merged).map((i) => [i.id, i.status])).toEqual(expected);
    expect(merged.busy).toBe(busy);
  });

  it("keeps the running call live: its completion still lands on it", () => {
    let t = mergeLoaded(fromStored([...earlier, turnStored.user, turnStored.ask]), live("running"));
    t = step(t, "tool-execution-completed", { toolExecutionId: "exec-1", success: false, errorMessage: "it went wrong", executionTimeMs: 40 });
    expect(t.byId["exec-1"]).toMatchObject({ status: "error", error: "it went wrong" });
    expect(t.order).toHaveLength(5);
  });

  it("takes the stored transcript as it is when nothing was live", () => {
    const loaded = fromStored(earlier);
    expect(mergeLoaded(loaded, undefined)).toBe(loaded);
  });
});

describe("history and title", () => {
  it("sends earlier user and assistant items, stamped, without failures and empty answers", () => {
    let t = append(emptyTranscript(), user("u1", "completed", "first"));
    t = append(t, { id: "a1", type: "assistant", content: "answer", thoughts: null, status: "completed", createdAt: 2 });
    t = append(t, { id: "tool", type: "tool_execution", toolName: "x", toolUseId: "", executionId: "tool", parameters: {}, startedAt: 1, status: "completed", createdAt: 3 });
    t = append(t, { id: "a2", type: "assistant", content: "  ", thoughts: null, status: "completed", createdAt: 4 });
    t = append(t, user("u2", "error", "lost"));
    t = append(t, { id: "sys", type: "system", content: "note", level: "info", status: "completed", createdAt: 5 });
    expect(buildHistory(t)).toEqual([
      { role: "user", content: "[2026-01-02 03:04:05] - first" },
      { role: "assistant", content: "answer" },
    ]);
  });

  // Reloaded (or after a restart) as the store keeps it: a turn that ended
  // in an error notice sends nothing of itself, whatever it held.
  it.each<[string, Array<Partial<ChatMessageItem>>, Array<[string, string]>]>([
    [
      "a tool ran, the next round failed, Retry was answered",
      [
        { item_type: "user", content: "Echo this" },
        { item_type: "assistant", content: "Let me echo that first." },
        { item_type: "tool_execution", tool_name: "echo", parameters: "{}" },
        { item_type: "system", level: "error", content: "Claude API error: Internal server error" },
        { item_type: "user", content: "Echo this" },
        { item_type: "assistant", content: "Echoed: hi" },
      ],
      [
        ["user", "Echo this"],
        ["assistant", "Echoed: hi"],
      ],
    ],
    [
      "the latest turn failed with a partial answer",
      [
        { item_type: "user", content: "Hello" },
        { item_type: "assistant", content: "Hi." },
        { item_type: "user", content: "Write a poem" },
        { item_type: "assistant", content: "Roses are" },
        { item_type: "system", level: "error", content: "overloaded" },
      ],
      [
        ["user", "Hello"],
        ["assistant", "Hi."],
      ],
    ],
    [
      "a cancelled turn keeps what it said",
      [
        { item_type: "user", content: "Long story" },
        { item_type: "assistant", content: "Once upon" },
        { item_type: "system", level: "info", content: "User cancelled interaction" },
      ],
      [
        ["user", "Long story"],
        ["assistant", "Once upon"],
      ],
    ],
  ])("after a reload, %s", (_name, rows, want) => {
    const t = fromStored(rows.map((r, i) => stored({ item_id: `i${i}`, sequence: i, ...r })), "anthropic", "en-US");
    expect(buildHistory(t).map((h) => [h.role, h.content.replace(/^\[[^\]]+\] - /, "")])).toEqual(want);
  });

  it.each([
    ["short", "short"],
    ["x".repeat(50), "x".repeat(50)],
    ["x".repeat(51), "x".repeat(50) + "..."],
    // Code points, not UTF-16 units: the emoji at the edge stays whole.
    ["y".repeat(49) + "😀" + "tail", "y".repeat(49) + "😀..."],
    ["y".repeat(48) + "😀😀", "y".repeat(48) + "😀😀"],
  ])("title of %j", (content, title) => {
    expect(titleFor(content)).toBe(title);
  });

  it.each([
    ["New Chat", 0, true],
    ["New Chat", 2, true],
    ["New Chat", 3, false],
    ["Taxes", 0, false],
    [null, 0, false],
  ])("retitle %j with %i items: %s", (title, count, expected) => {
    expect(shouldRetitle(title, count)).toBe(expected);
  });
});
