import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, settle } from "../bridge";
import { call } from "./commands";
import { ApiError, failureOf, messageOf } from "./errors";
import type { FailureFacts } from "./types";

// A rejected command reaches the screens as an ApiError with the native text
// and, when the envelope held them, the failure's facts.
describe("call", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    setTransport(null);
    vi.restoreAllMocks();
  });

  const facts: FailureFacts = { vendor: "openai", step: "status", statusCode: 403, unreachable: false, reason: "region", exitStatus: null, signal: null };
  const text = "Magic operation request failed: OpenAI API error: {\"error\":{\"code\":\"unsupported_country_region_territory\"}}";

  it.each([
    ["with facts", { ok: false, error: text, failure: facts }, facts],
    ["without facts", { ok: false, error: text }, null],
    ["with facts of null", { ok: false, error: text, failure: null }, null],
  ])("rejects %s as an ApiError", async (_what, envelope, failure) => {
    setTransport(async () => settle(JSON.stringify(envelope)));
    let thrown: unknown;
    try {
      await call("execute_magic_operation", { operationType: "WorkspaceEnrich" });
    } catch (error) {
      thrown = error;
    }
    expect(thrown).toBeInstanceOf(ApiError);
    const error = thrown as ApiError;
    expect(error.command).toBe("execute_magic_operation");
    expect(error.reason).toBe(text);
    expect(error.failure).toEqual(failure);
    expect(failureOf(error)).toEqual(failure);
    expect(messageOf(error)).toBe(text);
  });

  it("resolves with the value", async () => {
    setTransport(async () => settle({ ok: true, value: "\"A title\"" }));
    await expect(call("execute_magic_operation")).resolves.toBe("\"A title\"");
  });
});
