import { beforeEach, describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import type { FailureFacts } from "../api/types";
import { models, ui, type Notice } from "../stores";
import { asSent, catalogueFailure, rejectionOf, showModelFailure, showRejection } from "./rejections";

beforeEach(() => {
  ui.reset();
  models.reset();
});

describe("showRejection", () => {
  // reason, where it shows, the message, the native text under Details.
  it.each([
    ["Not authenticated", "banner", "An authentication error occurred. Please log in again.", "Not authenticated"],
    ["Anthropic API key is not set", "banner", "Anthropic API key is not set", null],
    ["Failed to reach the backend: Connection reset by peer", "toast", "A network error occurred. Please check your connection.", "Failed to reach the backend: Connection reset by peer"],
    ["Rate limit exceeded", "toast", "Rate limit exceeded", null],
    ["Failed to save: database is locked", "toast", "The data file is busy; try again in a moment.", "Failed to save: database is locked"],
    ["Invalid desk name", "inline", "Invalid desk name", null],
    ["Something odd happened", "toast", "An unexpected error occurred. Please try again.", "Something odd happened"],
  ])("%s: %s", (reason, where, text, detail) => {
    const inline: unknown[] = [];
    showRejection(new ApiError("create_desk", reason), (n) => inline.push(n));
    const s = ui.get();
    const shown = where === "banner" ? s.banner : where === "toast" ? s.toasts[0] : inline[0];
    expect(shown).toMatchObject({ text, detail });
    expect(s.banner != null).toBe(where === "banner");
    expect(s.toasts.length).toBe(where === "toast" ? 1 : 0);
    expect(inline.length).toBe(where === "inline" ? 1 : 0);
  });

  it("shows an inline row as a toast where the caller has no place for it", () => {
    showRejection(new ApiError("create_desk", "Invalid desk name"));
    expect(ui.get().toasts).toMatchObject([{ text: "Invalid desk name", detail: null, tone: "error" }]);
  });

  it("reads plain errors and strings as their text", () => {
    expect(rejectionOf(new Error("Failed to fetch"))).toMatchObject({ presentation: "toast", detail: "Failed to fetch" });
    expect(rejectionOf("Login required")).toMatchObject({ presentation: "banner", text: "An authentication error occurred. Please log in again." });
  });
});

describe("a failure of the open form that asked", () => {
  const NO_KEY = "No LLM provider configured. Please add an API key in Settings to use magic operations.";
  const REFUSED = "Magic operation request failed: Request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
  const NO_TOOL = "WorkspaceEnrich did not return expected tool response (tool: enrich_workspace)";
  const failed = (body: string) => `Magic operation request failed: API error: ${body}`;
  const CLAUDE_KEY = failed('{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}');
  const GEMINI_KEY = failed('{"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}}');
  const OPENAI_QUOTA = failed('{"error":{"message":"You exceeded your current quota.","type":"insufficient_quota","code":"insufficient_quota"}}');
  const GEMINI_EXHAUSTED = failed('{"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"}}');
  const facts = (patch: Partial<FailureFacts>): FailureFacts => ({ vendor: "anthropic", step: "status", statusCode: null, unreachable: false, reason: null, exitStatus: null, signal: null, ...patch });
  const badKey = { text: "Your API key is invalid. Please check your settings.", detail: "" };
  const noKey = { text: "No model API key is set. Please add one in Settings.", detail: NO_KEY };
  const signIn = { text: "An authentication error occurred. Please log in again.", detail: "Not authenticated" };
  const sentence = (text: string, detail: string) => ({ text, detail });
  // reason, facts handed with it, what the form shows, the banner (null: none).
  it.each<[string, string, FailureFacts | null, Notice, Notice | null]>([
    ["refused port, no facts: the class", REFUSED, null, sentence("A network error occurred. Please check your connection.", REFUSED), null],
    ["refused port", REFUSED, facts({ step: "request", unreachable: true }), sentence("Could not reach Claude. Please check your connection.", REFUSED), null],
    ["no key", NO_KEY, null, noKey, noKey],
    ["Claude's bad key", CLAUDE_KEY, facts({ statusCode: 401, reason: "invalid_key" }), { ...badKey, detail: CLAUDE_KEY }, { ...badKey, detail: CLAUDE_KEY }],
    ["Gemini's bad key, a 400", GEMINI_KEY, facts({ vendor: "gemini", statusCode: 400, reason: "invalid_key" }), { ...badKey, detail: GEMINI_KEY }, { ...badKey, detail: GEMINI_KEY }],
    ["OpenAI's 429", OPENAI_QUOTA, facts({ vendor: "openai", statusCode: 429 }), sentence("OpenAI refused the request: a rate or quota limit was reached. Please wait, or check your plan.", OPENAI_QUOTA), null],
    ["Gemini's 429", GEMINI_EXHAUSTED, facts({ vendor: "gemini", statusCode: 429 }), sentence("Gemini refused the request: a rate or quota limit was reached. Please wait, or check your plan.", GEMINI_EXHAUSTED), null],
    ["a 429 body without facts", OPENAI_QUOTA, null, sentence("Claude could not answer. Please try again.", OPENAI_QUOTA), null],
    ["OpenAI's region", failed("403"), facts({ vendor: "openai", statusCode: 403, reason: "region" }), sentence("OpenAI is not available in your region.", failed("403")), null],
    ["the active model gone", failed("404"), facts({ statusCode: 404, reason: "model_not_found" }), sentence("The model claude-x-1 is not available for this key. Choose another model.", failed("404")), null],
    ["a portal's redirect", failed("302"), facts({ statusCode: 302, reason: "not_vendor" }), sentence("Could not reach Claude: something on the network answered in its place (HTTP 302). Please check your connection.", failed("302")), null],
    ["an answer cut off", failed("transfer closed"), facts({ statusCode: 200, step: "reply", reason: "cut_off" }), sentence("Claude's answer was cut off before it ended. Please try again.", failed("transfer closed")), null],
    ["a time-out", failed("timed out"), facts({ step: "request", reason: "timeout" }), sentence("Claude took too long to answer. Please try again.", failed("timed out")), null],
    ["the session, not the model", "Not authenticated", null, signIn, signIn],
    ["a body without facts", 'Claude API error: {"type":"error"}', null, sentence("Claude could not answer. Please try again.", 'Claude API error: {"type":"error"}'), null],
    ["no structured answer", NO_TOOL, null, sentence("The model did not return desk settings in the form needed. Please try again.", NO_TOOL), null],
    ["a busy data file", "Failed to save: database is locked", null, sentence("The data file is busy; try again in a moment.", "Failed to save: database is locked"), null],
    ["a text that names the operation", "Magic operation request failed: invalid input", null, sentence("The model could not be asked for desk settings. Please try again.", "Magic operation request failed: invalid input"), null],
    ["a plain text", "Invalid operation type", null, { text: "Invalid operation type", detail: null }, null],
  ])("%s", (_name, reason, failure, shown, banner) => {
    models.set((s) => ({ ...s, active: { provider: "anthropic", model: "claude-x-1" } }));
    const inline: Notice[] = [];
    showModelFailure(new ApiError("execute_magic_operation", reason, failure), "desk settings", (n) => inline.push(n));
    expect(inline).toEqual([shown]);
    expect(ui.get().banner).toEqual(banner);
    // Never a toast over the form as well, and never the operation's name.
    expect(ui.get().toasts).toEqual([]);
    expect(`${inline[0].text} ${banner?.text ?? ""}`).not.toMatch(/magic operation/i);
    expect(inline[0].text).not.toMatch(/[{}<>]/);
  });

  it.each<[string, FailureFacts | null, Notice | null]>([
    ["Failed to fetch global servers: Invalid response: syntax error at 1", null, { text: "The catalogue could not be loaded (the server's answer was not the catalogue). Please try again later.", detail: "Failed to fetch global servers: Invalid response: syntax error at 1" }],
    ["Failed to fetch global servers: Invalid response", facts({ vendor: null, statusCode: 502 }), { text: "The catalogue could not be loaded (the server answered HTTP 502). Please try again later.", detail: "Failed to fetch global servers: Invalid response" }],
    ["Failed to fetch global servers: Network error: Couldn't connect to server", null, null],
    ["Failed to fetch global servers: Network error: Couldn't connect to server", facts({ vendor: null, step: "request", unreachable: true }), null],
    // An answer that arrived, with the status it came with: never the
    // network class, and a status named unless it was a success.
    ["Failed to fetch global servers: Internal server error", facts({ vendor: null, step: "reply", statusCode: 200 }), { text: "The catalogue could not be loaded (the server answered with an error). Please try again later.", detail: "Failed to fetch global servers: Internal server error" }],
    ["Failed to fetch global servers: Internal server error", facts({ vendor: null, statusCode: 500 }), { text: "The catalogue could not be loaded (the server answered HTTP 500). Please try again later.", detail: "Failed to fetch global servers: Internal server error" }],
    ["Failed to fetch global servers: Invalid response: syntax error at 1", facts({ vendor: null, statusCode: 503 }), { text: "The catalogue could not be loaded (the server answered HTTP 503). Please try again later.", detail: "Failed to fetch global servers: Invalid response: syntax error at 1" }],
    ["Failed to fetch global servers: No data returned", facts({ vendor: null, step: "reply", statusCode: 200 }), { text: "The catalogue could not be loaded (the server's answer was not the catalogue). Please try again later.", detail: "Failed to fetch global servers: No data returned" }],
    ["Failed to fetch global servers: Failed to read response: transfer closed", facts({ vendor: null, step: "reply", statusCode: 200, reason: "cut_off" }), { text: "The catalogue could not be loaded (the server's answer was cut off). Please try again later.", detail: "Failed to fetch global servers: Failed to read response: transfer closed" }],
    ["Failed to fetch global servers: Failed to read response: Operation timed out", facts({ vendor: null, step: "reply", statusCode: 200, reason: "timeout" }), { text: "The catalogue could not be loaded (the server's answer took too long). Please try again later.", detail: "Failed to fetch global servers: Failed to read response: Operation timed out" }],
  ])("the catalogue's %s with %j", (reason, failure, want) => {
    expect(catalogueFailure(new ApiError("fetch_global_servers", reason, failure))).toEqual(want);
  });

  it("a list shown in place takes its failure there", () => {
    const inline: unknown[] = [];
    showRejection(new ApiError("fetch_global_servers", "Failed to fetch: connection reset"), { inline: (n) => inline.push(n), inPlace: true });
    expect(inline).toEqual([{ text: "A network error occurred. Please check your connection.", detail: "Failed to fetch: connection reset" }]);
    expect(ui.get().toasts).toEqual([]);
  });
});

describe("what failed, said first", () => {
  it("leads the class's message, in a toast or the banner", () => {
    const lead = "The desk was created, but its tool server could not be added.";
    showRejection(new ApiError("mcp_add_server", "Server name already exists in this desk"), { lead });
    expect(ui.get().toasts).toMatchObject([
      { text: `${lead} An unexpected error occurred. Please try again.`, detail: "Server name already exists in this desk", tone: "error" },
    ]);
    showRejection(new ApiError("mcp_add_server", "Not authenticated"), { lead });
    expect(ui.get().banner).toEqual({ text: `${lead} An authentication error occurred. Please log in again.`, detail: "Not authenticated" });
    expect(ui.get().toasts).toHaveLength(1);
  });
});

describe("a reason shown as sent", () => {
  it.each([
    ["File not found: /home/a/notes.txt", { text: "File not found: /home/a/notes.txt", detail: null }],
    ["Failed to list credentials: database is locked", { text: "The data file is busy; try again in a moment.", detail: "Failed to list credentials: database is locked" }],
  ])("%s", (reason, shown) => {
    expect(asSent(new ApiError("read_file_content", reason))).toEqual(shown);
  });
});
