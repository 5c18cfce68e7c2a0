import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, flush } from "../test/fakeBridge";
import { conversations, resetAll } from "../stores";
import { emptyTranscript } from "../events/transcript";
import {
  deleteConversation,
  handleConversationUpdated,
  handleInteractionEvent,
  loadConversationList,
  openNewConversation,
  resetConversationLogic,
  retryMessage,
  sendMessage,
} from "./conversations";
import { answering } from "./turns";

const chat = (id: number, title = "New Chat", messageCount = 0) => ({ id, title, deskId: "d1", createdAt: "", messageCount });

let bridge: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  resetAll();
  resetConversationLogic();
  bridge = new FakeBridge().install();
  bridge.answer("load_chat_message_items", []).answer("get_conversation_resources", []).answer("delete_conversation", null);
});
afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("conversation reads", () => {
  it("a desk's list asked while an ask is out shares it; asks after it, or after a deletion, go out again", async () => {
    // Each ask answered by hand, in any order.
    const answers: Array<(list: unknown) => void> = [];
    bridge.answer("get_conversations_for_desk", () => new Promise((resolve) => answers.push(resolve)));
    const sidebar = loadConversationList("d1");
    const opening = openNewConversation("d1");
    const again = loadConversationList("d1");
    await flush();
    expect(bridge.count("get_conversations_for_desk")).toBe(1);
    answers[0]([chat(3), chat(2, "Older", 4)]);
    expect((await sidebar).map((c) => c.id)).toEqual([3, 2]);
    expect((await again).map((c) => c.id)).toEqual([3, 2]);
    await opening;
    expect(conversations.get().byDesk.d1.openId).toBe(3);

    const later = loadConversationList("d1");
    await flush();
    expect(bridge.count("get_conversations_for_desk")).toBe(2);
    // A deletion while that ask is out asks again, and the older answer,
    // even coming last, does not bring the deleted conversation back.
    const deleting = deleteConversation("d1", 2);
    await flush();
    expect(bridge.count("get_conversations_for_desk")).toBe(3);
    answers[2]([chat(3)]);
    await deleting;
    answers[1]([chat(3), chat(2, "Older", 4)]);
    await later;
    expect(conversations.get().byDesk.d1.list.map((c) => c.id)).toEqual([3]);
  });

  it("opening a desk without an empty New Chat creates one and reads its record once", async () => {
    bridge.answer("get_conversations_for_desk", [chat(2, "Older", 4)]);
    bridge.answer("create_conversation_for_desk", { id: 5 }).answer("get_conversation", chat(5));
    await openNewConversation("d1");
    expect(bridge.count("get_conversation")).toBe(1);
    const s = conversations.get();
    expect(s.records[5]).toEqual(chat(5));
    expect(s.byDesk.d1).toMatchObject({ openId: 5 });
    expect(s.byDesk.d1.list.map((c) => c.id)).toEqual([5, 2]);
    expect(bridge.names().slice(-2)).toEqual(["load_chat_message_items", "get_conversation_resources"]);
  });
});

describe("a message that could not be sent", () => {
  it("keeps its text, says why in words, and Retry sends it again", async () => {
    conversations.set((s) => ({
      ...s,
      byDesk: { d1: { list: [chat(4)], openId: 4, opening: false, openFailed: false, loaded: true } },
      transcripts: { 4: emptyTranscript() },
    }));
    bridge.reject("execute_llm_interaction", "Failed to save user message: database is locked");
    await sendMessage("d1", 4, "Summarise the notes", [{ id: "r1", name: "notes.txt", path: "/n/notes.txt", size: 5 }]);
    let t = conversations.get().transcripts[4];
    expect(t.busy).toBe(false);
    const [failed] = t.order.map((id) => t.byId[id]);
    expect(failed).toMatchObject({
      type: "user",
      content: "Summarise the notes",
      fileResourceIds: ["r1"],
      status: "error",
      failure: "The data file is busy; try again in a moment.",
    });
    expect(failed).not.toHaveProperty("noAnswer");

    bridge.answer("execute_llm_interaction", { conversationId: 4 });
    await retryMessage(4, failed.id);
    t = conversations.get().transcripts[4];
    expect(t.order).toHaveLength(1);
    expect(t.byId[t.order[0]]).toMatchObject({ content: "Summarise the notes", status: "completed", fileResourceIds: ["r1"] });
    const sends = bridge.calls.filter((c) => c.cmd === "execute_llm_interaction").map((c) => c.args);
    expect(sends).toHaveLength(2);
    expect(sends[1]).toMatchObject({ content: "Summarise the notes", fileResourceIds: ["r1"], conversationId: 4, deskId: "d1" });
  });
});

function openConversation(title = "New Chat") {
  conversations.set((s) => ({
    ...s,
    byDesk: { d1: { list: [chat(4, title)], openId: 4, opening: false, openFailed: false, loaded: true } },
    records: { 4: chat(4, title) },
    transcripts: { 4: emptyTranscript() },
  }));
}

describe("a turn that failed after its message was stored", () => {
  it("keeps the message and its notice; Retry sends the same message with its attachments as a new turn", async () => {
    openConversation("Notes");
    bridge.hold("execute_llm_interaction");
    const first = sendMessage("d1", 4, "Summarise the notes", [{ id: "r1", name: "notes.txt", path: "/n/notes.txt", size: 5 }]);
    await flush();
    handleInteractionEvent("interaction-error", { conversationId: 4, error: "API error (500): overloaded" });
    bridge.fail("execute_llm_interaction", "API error (500): overloaded");
    await first;
    let t = conversations.get().transcripts[4];
    const failed = t.byId[t.order[0]];
    expect(failed).toMatchObject({ type: "user", status: "error", noAnswer: true });

    await flush();
    const again = retryMessage(4, failed.id);
    await flush();
    t = conversations.get().transcripts[4];
    expect(t.order.map((id) => t.byId[id].type)).toEqual(["user", "system", "user"]);
    const sends = bridge.calls.filter((c) => c.cmd === "execute_llm_interaction").map((c) => c.args);
    expect(sends).toHaveLength(2);
    expect(sends[1]).toMatchObject({ content: "Summarise the notes", fileResourceIds: ["r1"], conversationId: 4 });
    // The failed message is not part of the history the retry sends.
    expect(sends[1].conversationHistory).toEqual([]);
    // Offered once: the retried message now follows the failed one.
    await retryMessage(4, failed.id);
    expect(bridge.count("execute_llm_interaction")).toBe(2);
    handleInteractionEvent("llm-content-received", { conversationId: 4, content: "Done.", interactionRound: 1 });
    handleInteractionEvent("interaction-complete", { conversationId: 4 });
    bridge.resolve("execute_llm_interaction", null);
    await again;
    t = conversations.get().transcripts[4];
    expect(t.order.map((id) => [t.byId[id].type, t.byId[id].status])).toEqual([
      ["user", "error"],
      ["system", "completed"],
      ["user", "completed"],
      ["assistant", "completed"],
    ]);
  });
});

describe("a turn that failed after a tool ran", () => {
  it("Retry sends the message again as a new turn, with the history before the failed turn", async () => {
    openConversation("Notes");
    bridge.answer("execute_llm_interaction", null);
    await sendMessage("d1", 4, "Hello", []);
    handleInteractionEvent("llm-content-received", { conversationId: 4, content: "Hi there.", interactionRound: 1 });
    handleInteractionEvent("interaction-complete", { conversationId: 4 });

    bridge.hold("execute_llm_interaction");
    const first = sendMessage("d1", 4, "Echo this", []);
    await flush();
    handleInteractionEvent("llm-content-received", { conversationId: 4, content: "Let me echo that first.", interactionRound: 1 });
    handleInteractionEvent("tool-execution-started", { conversationId: 4, toolExecutionId: "x1", toolName: "echo", toolUseId: "tu1", parameters: {}, startedAt: 1 });
    handleInteractionEvent("tool-execution-completed", { conversationId: 4, toolExecutionId: "x1", success: true, resultData: "hi", executionTimeMs: 3 });
    handleInteractionEvent("interaction-error", { conversationId: 4, error: "Claude API error: Internal server error" });
    bridge.fail("execute_llm_interaction", "Claude API error: Internal server error");
    await first;
    let t = conversations.get().transcripts[4];
    const asked = t.byId[t.order[2]];
    // Answered in part: the message itself did not fail.
    expect(asked).toMatchObject({ type: "user", content: "Echo this", status: "completed" });

    const again = retryMessage(4, asked.id);
    await flush();
    const sends = bridge.calls.filter((c) => c.cmd === "execute_llm_interaction").map((c) => c.args);
    expect(sends).toHaveLength(3);
    expect(sends[2]).toMatchObject({ content: "Echo this", conversationId: 4 });
    const history = sends[2].conversationHistory as Array<{ role: string; content: string }>;
    expect(history.map((h) => [h.role, h.content.replace(/^\[[^\]]+\] - /, "")])).toEqual([
      ["user", "Hello"],
      ["assistant", "Hi there."],
    ]);
    t = conversations.get().transcripts[4];
    expect(t.order.map((id) => t.byId[id].type)).toEqual(["user", "assistant", "user", "assistant", "tool_execution", "system", "user"]);
    bridge.resolve("execute_llm_interaction", null);
    await again;
  });
});

// What each later request's history holds, as [role, text] without stamps.
function histories(): Array<Array<[string, string]>> {
  return bridge.calls
    .filter((c) => c.cmd === "execute_llm_interaction")
    .map((c) => (c.args.conversationHistory as Array<{ role: string; content: string }>).map((h) => [h.role, h.content.replace(/^\[[^\]]+\] - /, "")] as [string, string]));
}

describe("a failed turn in later histories", () => {
  // "Echo this": the model begins, a tool runs, the next round fails; the
  // turn ends in an error notice.
  async function failAfterTool(send: () => Promise<void>, id: string) {
    bridge.hold("execute_llm_interaction");
    const out = send();
    await flush();
    handleInteractionEvent("llm-content-received", { conversationId: 4, content: "Let me echo that first.", interactionRound: 1 });
    handleInteractionEvent("tool-execution-started", { conversationId: 4, toolExecutionId: id, toolName: "echo", toolUseId: id, parameters: {}, startedAt: 1 });
    handleInteractionEvent("tool-execution-completed", { conversationId: 4, toolExecutionId: id, success: true, resultData: "hi", executionTimeMs: 3 });
    handleInteractionEvent("interaction-error", { conversationId: 4, error: "Claude API error: Internal server error" });
    bridge.fail("execute_llm_interaction", "Claude API error: Internal server error");
    await out;
  }
  async function answered(send: () => Promise<void>, text: string) {
    bridge.hold("execute_llm_interaction");
    const out = send();
    await flush();
    handleInteractionEvent("llm-content-received", { conversationId: 4, content: text, interactionRound: 1 });
    handleInteractionEvent("interaction-complete", { conversationId: 4 });
    bridge.resolve("execute_llm_interaction", null);
    await out;
  }
  const lastUser = () => {
    const t = conversations.get().transcripts[4];
    return [...t.order].reverse().find((id) => t.byId[id].type === "user")!;
  };
  const before: Array<[string, string]> = [
    ["user", "Hello"],
    ["assistant", "Hi there."],
  ];

  beforeEach(async () => {
    openConversation("Notes");
    await answered(() => sendMessage("d1", 4, "Hello", []), "Hi there.");
    await failAfterTool(() => sendMessage("d1", 4, "Echo this", []), "x1");
  });

  it("a retried turn that was answered: the next message's history holds the message once, without the failed attempt", async () => {
    await answered(() => retryMessage(4, lastUser()), "Echoed: hi");
    await answered(() => sendMessage("d1", 4, "Thanks", []), "You're welcome.");
    const sent = histories();
    expect(sent).toHaveLength(4);
    expect(sent[2]).toEqual(before);
    expect(sent[3]).toEqual([...before, ["user", "Echo this"], ["assistant", "Echoed: hi"]]);
  });

  it("a second Retry after the retried turn failed too sends neither failed attempt", async () => {
    await failAfterTool(() => retryMessage(4, lastUser()), "x2");
    await answered(() => retryMessage(4, lastUser()), "Echoed: hi");
    await answered(() => sendMessage("d1", 4, "Thanks", []), "You're welcome.");
    const sent = histories();
    expect(sent).toHaveLength(5);
    expect(sent[2]).toEqual(before);
    expect(sent[3]).toEqual(before);
    expect(sent[4]).toEqual([...before, ["user", "Echo this"], ["assistant", "Echoed: hi"]]);
  });
});

describe("sending, then the model answering", () => {
  it("the message is sending until the store announces it after the request is out; the title's announcement does not count", async () => {
    openConversation();
    bridge.hold("update_conversation_title").hold("execute_llm_interaction");
    const sent = sendMessage("d1", 4, "Plan the week", []);
    await flush();
    const t = () => conversations.get().transcripts[4];
    const user = () => t().byId[t().order[0]];
    expect(bridge.names()).toContain("update_conversation_title");
    expect(bridge.count("execute_llm_interaction")).toBe(0);
    // The title's own announcement, before its answer.
    handleConversationUpdated({ conversationId: 4, title: "Plan the week", messageCount: 0 });
    bridge.resolve("update_conversation_title", null);
    await flush();
    expect(bridge.count("execute_llm_interaction")).toBe(1);
    expect(user()).toMatchObject({ status: "sending" });
    expect(user()).not.toHaveProperty("stored");
    expect(answering(t())).toBe(false);

    // The engine stored the message.
    handleConversationUpdated({ conversationId: 4, title: "Plan the week", messageCount: 1 });
    expect(user()).toMatchObject({ status: "sending", stored: true });
    expect(answering(t())).toBe(true);

    handleInteractionEvent("llm-content-received", { conversationId: 4, content: "Here is a plan.", interactionRound: 1 });
    expect(answering(t())).toBe(true);
    handleInteractionEvent("interaction-complete", { conversationId: 4 });
    expect(answering(t())).toBe(false);
    bridge.resolve("execute_llm_interaction", null);
    await sent;
    // After the turn, an announcement marks nothing.
    handleConversationUpdated({ conversationId: 4, title: "Plan the week", messageCount: 2 });
    expect(user()).toMatchObject({ status: "completed" });
  });
});

describe("a call that failed live", () => {
  const facts = { vendor: null, step: "reply", statusCode: 200, unreachable: false, reason: "cut_off", exitStatus: null, signal: null };
  const stored = (executionId: string, metadata: string | null) => ({
    item_id: `tool_exec_${executionId}`,
    conversation_id: 4,
    item_type: "tool_execution",
    sequence: 2,
    execution_id: executionId,
    tool_name: "lookup",
    parameters: "{}",
    result: null,
    error: "transfer closed with 223 bytes remaining to read",
    metadata,
    created_at: "2026-01-01 00:00:00",
  });
  const started = (id: string) =>
    handleInteractionEvent("tool-execution-started", { conversationId: 4, toolExecutionId: id, toolUseId: `u${id}`, toolName: "lookup", parameters: {}, startedAt: 1 });
  const failed = (id: string) =>
    handleInteractionEvent("tool-execution-completed", {
      conversationId: 4,
      toolExecutionId: id,
      success: false,
      resultData: null,
      errorMessage: "transfer closed with 223 bytes remaining to read",
      executionTimeMs: 5,
    });
  const factsOf = (id: string) => {
    const item = conversations.get().transcripts[4].byId[id];
    return item.type === "tool_execution" ? item.facts : "not a tool";
  };

  it("takes the facts its stored item keeps once the store announces it, reading once at a time", async () => {
    openConversation("Notes");
    bridge.answer("get_conversation", chat(4, "Notes"));
    started("a");
    started("b");
    failed("a");
    failed("b");
    // Nothing is read until one is stored: the event carries no facts.
    expect(bridge.count("load_chat_message_items")).toBe(0);
    bridge.hold("load_chat_message_items");
    handleConversationUpdated({ conversationId: 4, title: "Notes", messageCount: 3 });
    // Stored again while the read is out: read once more after it.
    handleConversationUpdated({ conversationId: 4, title: "Notes", messageCount: 4 });
    await flush();
    expect(bridge.count("load_chat_message_items")).toBe(1);
    bridge.resolve("load_chat_message_items", [stored("a", JSON.stringify({ failure: facts }))]);
    await flush();
    expect(factsOf("a")).toEqual(facts);
    expect(factsOf("b")).toBeUndefined();
    expect(bridge.count("load_chat_message_items")).toBe(2);
    // Stored without facts (a call the tool itself reported failed): none.
    bridge.resolve("load_chat_message_items", [stored("a", JSON.stringify({ failure: facts })), stored("b", null)]);
    await flush();
    expect(factsOf("b")).toBeNull();
    // All known: a later store reads nothing.
    handleConversationUpdated({ conversationId: 4, title: "Notes", messageCount: 5 });
    await flush();
    expect(bridge.count("load_chat_message_items")).toBe(2);
  });
});
