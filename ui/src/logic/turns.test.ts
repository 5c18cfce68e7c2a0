import { describe, expect, it } from "vitest";
import { append, emptyTranscript, type StreamItem, type Transcript } from "../events/transcript";
import { answering, latestFailedTurn, markStored, retryPayload } from "./turns";

type Spec =
  | ["user", string, Partial<Extract<StreamItem, { type: "user" }>>?]
  | ["assistant", string]
  | ["tool", string]
  | ["system", string, string];

// A transcript from short item specs; user items are named u0, u1, ….
function transcript(specs: Spec[], busy = false): Transcript {
  let t = emptyTranscript();
  let users = 0;
  specs.forEach((spec, i) => {
    const base = { createdAt: i, status: "completed" as const };
    if (spec[0] === "user") {
      t = append(t, { ...base, id: `u${users++}`, type: "user", content: spec[1], fileResourceIds: ["r1"], ...(spec[2] ?? {}) });
    } else if (spec[0] === "assistant") {
      t = append(t, { ...base, id: `a${i}`, type: "assistant", content: spec[1], thoughts: null });
    } else if (spec[0] === "tool") {
      t = append(t, { ...base, id: `t${i}`, type: "tool_execution", toolName: spec[1], toolUseId: "tu", executionId: `t${i}`, parameters: {}, startedAt: i });
    } else {
      t = append(t, { ...base, id: `s${i}`, type: "system", level: spec[1], content: spec[2] });
    }
  });
  return { ...t, busy };
}

const failed = { status: "error", noAnswer: true } as const;

describe("what Retry sends", () => {
  it.each<[string, Spec[], string, ReturnType<typeof retryPayload>]>([
    ["a message that was not sent goes again in its place", [["user", "hi", { status: "error" }]], "u0", { content: "hi", fileResourceIds: ["r1"], replaces: true }],
    [
      "the latest message whose turn failed goes again as a new turn",
      [["user", "first"], ["assistant", "ok"], ["user", "again", failed], ["system", "error", "Server error"]],
      "u1",
      { content: "again", fileResourceIds: ["r1"], replaces: false },
    ],
    [
      "the latest turn failed after the model began to answer and a tool ran: it goes again as a new turn",
      [["user", "first"], ["assistant", "ok"], ["user", "echo hi"], ["assistant", "Let me echo that first."], ["tool", "echo"], ["system", "error", "HTTP 500"]],
      "u1",
      { content: "echo hi", fileResourceIds: ["r1"], replaces: false },
    ],
    [
      "the same turn marked failed by a reload (a tool that failed with it)",
      [["user", "echo hi", failed], ["tool", "echo"], ["system", "error", "HTTP 500"]],
      "u0",
      { content: "echo hi", fileResourceIds: ["r1"], replaces: false },
    ],
    ["an earlier message of a failed turn: none", [["user", "a"], ["assistant", "x"], ["user", "b"], ["system", "error", "x"]], "u0", null],
    ["a failed turn a later message followed: none", [["user", "a", failed], ["system", "error", "x"], ["user", "b"]], "u0", null],
    ["a failed turn a later answered turn followed: none", [["user", "a"], ["tool", "echo"], ["system", "error", "x"], ["user", "b"], ["assistant", "ok"]], "u0", null],
    ["a turn that failed and then went on (a notice, then an answer): none", [["user", "a"], ["system", "error", "x"], ["assistant", "late"]], "u0", null],
    ["a turn answered with nothing (no notice): none", [["user", "a", failed]], "u0", null],
    ["a turn that ended with an info notice: none", [["user", "a", failed], ["system", "info", "User cancelled interaction"]], "u0", null],
    ["an answered message: none", [["user", "a"], ["assistant", "b"]], "u0", null],
    ["not a user item: none", [["user", "a"], ["assistant", "b"]], "a1", null],
    ["an unknown id: none", [["user", "a"]], "nope", null],
  ])("%s", (_name, specs, id, want) => {
    expect(retryPayload(transcript(specs), id)).toEqual(want);
  });

  it("the latest failed turn is the notice that ends the transcript, with the message before it", () => {
    expect(latestFailedTurn(transcript([["user", "a"], ["assistant", "x"], ["tool", "echo"], ["system", "error", "boom"]]))).toEqual({
      userId: "u0",
      noticeId: "s3",
    });
    expect(latestFailedTurn(transcript([["system", "error", "before any message"]]))).toBeNull();
    expect(latestFailedTurn(transcript([["user", "a", { status: "error" }]]))).toBeNull();
    expect(latestFailedTurn(transcript([["user", "a"], ["system", "info", "User cancelled interaction"]]))).toBeNull();
    expect(latestFailedTurn(transcript([]))).toBeNull();
  });

  it("the payload's list is its own copy", () => {
    const t = transcript([["user", "hi", { status: "error" }]]);
    retryPayload(t, "u0")?.fileResourceIds.push("r2");
    expect((t.byId.u0 as Extract<StreamItem, { type: "user" }>).fileResourceIds).toEqual(["r1"]);
  });
});

describe("the model is answering", () => {
  it("shows once the sending message is stored, while the turn runs", () => {
    const sending = transcript([["user", "old"], ["assistant", "fine"], ["user", "new", { status: "sending" }]], true);
    expect(answering(sending)).toBe(false);
    const stored = markStored(sending);
    expect(stored.byId.u1).toMatchObject({ status: "sending", stored: true });
    expect(stored.byId.u0).not.toHaveProperty("stored");
    expect(answering(stored)).toBe(true);
    expect(answering({ ...stored, busy: false })).toBe(false);
    expect(answering(undefined)).toBe(false);
  });

  it("marking twice, or with nothing sending, keeps the same transcript", () => {
    const t = markStored(transcript([["user", "new", { status: "sending" }]], true));
    expect(markStored(t)).toBe(t);
    const idle = transcript([["user", "a"]]);
    expect(markStored(idle)).toBe(idle);
  });
});
