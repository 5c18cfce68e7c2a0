import { describe, expect, it } from "vitest";
import { asClause, classify, plainReason, storedFacts, turnErrorText } from "./errors";
import type { FailureFacts, LLMModel, Provider } from "./types";

describe("rejection classification", () => {
  it.each([
    ["Invalid API key", "api_key", "Invalid API key", "banner"],
    ["401 Unauthorized", "api_key", "401 Unauthorized", "banner"],
    ["Rate limit exceeded. Please try again later.", "rate_limit", "Rate limit exceeded. Please try again later.", "toast"],
    ["monthly quota reached", "rate_limit", "monthly quota reached", "toast"],
    ["Network unreachable", "network", "A network error occurred. Please check your connection.", "toast"],
    ["TypeError: Failed to fetch", "network", "A network error occurred. Please check your connection.", "toast"],
    // libcurl's words for a refused port and an unknown host.
    ["Request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", "network", "A network error occurred. Please check your connection.", "toast"],
    ["Request failed: Could not resolve host: api.example.invalid", "network", "A network error occurred. Please check your connection.", "toast"],
    ["database is locked", "database", "database is locked", "toast"],
    ["SQLite error 5", "database", "SQLite error 5", "toast"],
    ["Not authenticated", "authentication", "An authentication error occurred. Please log in again.", "banner"],
    ["Authentication required", "authentication", "An authentication error occurred. Please log in again.", "banner"],
    ["Invalid email or password", "validation", "Invalid email or password", "inline"],
    ["bad input", "validation", "bad input", "inline"],
    ["Desk not found", "unknown", "An unexpected error occurred. Please try again.", "toast"],
    ["", "unknown", "An unexpected error occurred. Please try again.", "toast"],
  ])("%j → %s", (reason, type, shown, presentation) => {
    const c = classify(reason);
    expect([c.type, c.shown, c.presentation]).toEqual([type, shown, presentation]);
  });

  // The first matching row wins, whatever else the text holds.
  it.each([
    ["Failed to connect to database: disk I/O error", "database"],
    ["database connection lost", "network"],
    ["invalid args `password` for command `login`: command login missing required key password", "authentication"],
    ["Invalid API key format for Anthropic Claude", "api_key"],
    ["connection refused while checking api key", "api_key"],
    ["login rate limit", "rate_limit"],
  ])("precedence: %j → %s", (reason, type) => {
    expect(classify(reason).type).toBe(type);
  });
});

describe("turn error text", () => {
  const tooLong = (n: string) => `This conversation has exceeded the limit (${n} tokens). Please start a new conversation.`;
  // The design's rows, on the reason; the provider stands in for a vendor
  // the facts do not name.
  it.each([
    ["Your request violates our usage policy", "anthropic", "Your request violates our usage policy"],
    ["You have reached your Workspace API usage limits; rate_limit", "anthropic", "You have reached your Workspace API usage limits; rate_limit"],
    ["rate_limit_error: 50 requests per minute", "anthropic", "You're sending messages too quickly. Please wait a moment."],
    ["Rate limit hit", "openai", "You're sending messages too quickly. Please wait a moment."],
    ["rate_limit: prompt is too long: 210000 tokens > 200000 maximum", "anthropic", "You're sending messages too quickly. Please wait a moment."],
    // The number shown is the window the conversation ran into, wherever
    // the vendor's text puts it.
    ["prompt is too long: 210000 tokens > 200000 maximum", "anthropic", tooLong("200,000")],
    [
      'Claude API error: {"type":"error","error":{"type":"invalid_request_error","message":"input length and `max_tokens` exceed context limit: 199759 + 8192 > 200000, decrease input length or `max_tokens` and try again"}}',
      "anthropic",
      tooLong("200,000"),
    ],
    ["This model's maximum context length is 128000 tokens, you requested 130512", "openai", tooLong("128,000")],
    [
      'Gemini API error: {\n  "error": {\n    "code": 400,\n    "message": "The input token count (1234567) exceeds the maximum number of tokens allowed (1048576).",\n    "status": "INVALID_ARGUMENT"\n  }\n}',
      "gemini",
      tooLong("1,048,576"),
    ],
    ["The input token count exceeds the maximum number of tokens allowed.", "gemini", "This conversation has become too long. Please start a new conversation."],
    ["context length 5000 and 7000", "anthropic", tooLong("5,000")],
    ["prompt is too long: 210000 tokens", "anthropic", "This conversation has become too long. Please start a new conversation."],
    ["exceeds the context window", "gemini", "This conversation has become too long. Please start a new conversation."],
    ["Request exceeds the context limit", "anthropic", "This conversation has become too long. Please start a new conversation."],
    ["Overloaded", "anthropic", "Claude is experiencing high demand. Please try again in a few moments."],
    ["the model is OVERLOADED", "gemini", "Gemini is experiencing high demand. Please try again in a few moments."],
    ["server overloaded", "openai", "OpenAI is experiencing high demand. Please try again in a few moments."],
    ["authentication_error: invalid x-api-key", "anthropic", "Your API key is invalid. Please check your settings."],
    ["Tool failed: boom", "anthropic", "Tool failed: boom"],
    // Without facts (a notice stored before they were kept) a reply body is
    // never the sentence.
    ['OpenAI API error: {\n  "error": {\n    "message": "Incorrect API key provided"\n  }\n}', "openai", "OpenAI could not answer. Please try again."],
    ["Claude API error: <!DOCTYPE html><html><title>Portal</title></html>", "anthropic", "Claude could not answer. Please try again."],
    ["Tool failed: expected {x} in the input", "anthropic", "Tool failed: expected {x} in the input"],
  ] as const)("%j (%s)", (text, provider, shown) => {
    expect(turnErrorText(text, null, provider, "en-US")).toBe(shown);
  });

  // How the model API failed comes from the facts, never from the text; the
  // design's rows on the reason still come first.
  const facts = (patch: Partial<FailureFacts>): FailureFacts => ({ vendor: "anthropic", step: "status", statusCode: null, unreachable: false, reason: null, exitStatus: null, signal: null, ...patch });
  const serverError = (status: number, vendor: string) => `${vendor} had a problem answering (HTTP ${status}). Please try again.`;
  it.each([
    ["any text", facts({ statusCode: 500 }), serverError(500, "Claude")],
    ["any text", facts({ vendor: "openai", statusCode: 502 }), serverError(502, "OpenAI")],
    ["any text", facts({ vendor: "gemini", statusCode: 503 }), serverError(503, "Gemini")],
    ["Overloaded", facts({ statusCode: 529 }), "Claude is experiencing high demand. Please try again in a few moments."],
    ["rate_limit_error", facts({ statusCode: 429 }), "You're sending messages too quickly. Please wait a moment."],
    // Refused: a key, a rate or quota limit, any other status; never the
    // body the vendor sent with it.
    ["OpenAI API error: {\n  \"error\": {\n    \"code\": \"invalid_api_key\"\n  }\n}", facts({ vendor: "openai", statusCode: 401 }), "Your API key is invalid. Please check your settings."],
    ["any text", facts({ statusCode: 403 }), "Your API key is invalid. Please check your settings."],
    ['OpenAI API error: {"error":{"type":"insufficient_quota"}}', facts({ vendor: "openai", statusCode: 429 }), "OpenAI refused the request: a rate or quota limit was reached. Please wait, or check your plan."],
    ['Gemini API error: {"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}}', facts({ vendor: "gemini", statusCode: 429 }), "Gemini refused the request: a rate or quota limit was reached. Please wait, or check your plan."],
    ["Bad request: messages: empty", facts({ statusCode: 400 }), "Claude refused the request (HTTP 400)."],
    ['Gemini API error: {"error":{"message":"API key not valid."}}', facts({ vendor: "gemini", statusCode: 400 }), "Gemini refused the request (HTTP 400)."],
    ["Claude API error: <html><body>Sign in to the network</body></html>", facts({ statusCode: 302 }), "Claude refused the request (HTTP 302)."],
    ["Claude API error: <html><h1>408 Request Time-out</h1></html>", facts({ statusCode: 408 }), "Claude took too long to answer. Please try again."],
    // What the vendor's body or the exchange named, before the status.
    ['Claude API error: {"type":"authentication_error"}', facts({ statusCode: 401, reason: "invalid_key" }), "Your API key is invalid. Please check your settings."],
    ['OpenAI API error: {"code":"invalid_api_key"}', facts({ vendor: "openai", statusCode: 401, reason: "invalid_key" }), "Your API key is invalid. Please check your settings."],
    ['Gemini API error: {"error":{"message":"API key not valid."}}', facts({ vendor: "gemini", statusCode: 400, reason: "invalid_key" }), "Your API key is invalid. Please check your settings."],
    ['OpenAI API error: {"code":"unsupported_country_region_territory"}', facts({ vendor: "openai", statusCode: 403, reason: "region" }), "OpenAI is not available in your region."],
    ['Gemini API error: {"message":"User location is not supported"}', facts({ vendor: "gemini", statusCode: 400, reason: "region" }), "Gemini is not available in your region."],
    // The active model is Gemini's: Claude's missing model goes unnamed.
    ['Claude API error: {"type":"not_found_error"}', facts({ statusCode: 404, reason: "model_not_found" }), "The model is not available for this key. Choose another model."],
    ["Claude API error: <html>Sign in to the network</html>", facts({ statusCode: 302, reason: "not_vendor" }), "Could not reach Claude: something on the network answered in its place (HTTP 302). Please check your connection."],
    ["Claude API error: <html>Portal</html>", facts({ step: "reply", statusCode: 200, reason: "not_vendor" }), "Could not reach Claude: something on the network answered in its place (HTTP 200). Please check your connection."],
    ["transfer closed with 3969 bytes remaining to read", facts({ step: "reply", statusCode: 200, reason: "cut_off" }), "Claude's answer was cut off before it ended. Please try again."],
    ["transfer closed with 12 bytes remaining to read", facts({ statusCode: 503, reason: "cut_off" }), "Claude's answer was cut off before it ended. Please try again."],
    ["Operation timed out after 300000 milliseconds", facts({ step: "request", reason: "timeout" }), "Claude took too long to answer. Please try again."],
    ["Operation timed out", facts({ vendor: "openai", step: "request", unreachable: true, reason: "timeout", exitStatus: null, signal: null }), "OpenAI took too long to answer. Please try again."],
    // The text rows still come first: a context limit is a long conversation.
    ["context limit reached", facts({ statusCode: 400, reason: "invalid_key" }), "This conversation has become too long. Please start a new conversation."],
    // A reply whose status was a success but whose body is not an answer
    // says so in its own words.
    ["Unexpected response from the Claude API: HTTP 200 with a text/html body, not JSON", facts({ step: "reply", statusCode: 200 }), "Unexpected response from the Claude API: HTTP 200 with a text/html body, not JSON"],
    ["any text", facts({ step: "request", unreachable: true }), "Could not reach Claude. Please check your connection."],
    ["any text", facts({ vendor: "gemini", step: "request", unreachable: true }), "Could not reach Gemini. Please check your connection."],
    ["Failed to save assistant message: disk I/O error", facts({ vendor: null, step: "other" }), "Failed to save assistant message: disk I/O error"],
    // A status that is not the model API's answer is not worded as one.
    ["HTTP 500 in a stored text", facts({ step: "other", statusCode: 500 }), "HTTP 500 in a stored text"],
    // The vendor that failed names itself, whichever model is active now.
    ["any text", facts({ vendor: "openai", step: "request", unreachable: true }), "Could not reach OpenAI. Please check your connection."],
  ] as const)("%j with %j", (text, failure, shown) => {
    expect(turnErrorText(text, failure, "gemini", "en-US")).toBe(shown);
  });

  // The model the native text names, whichever model is active now; else
  // the active model when it is the failed vendor's.
  const gone = (vendor: Provider) => facts({ vendor, statusCode: 404, reason: "model_not_found" });
  const notThere = (model: string) => `The model ${model} is not available for this key. Choose another model.`;
  it.each<[string, Provider, LLMModel | null, string]>([
    ["The model claude-old-1 is not available for this key", "anthropic", null, notThere("claude-old-1")],
    ["The model gpt-9o is not available for this key", "openai", { provider: "gemini", model: "gemini-2.5-pro" }, notThere("gpt-9o")],
    ["The model gemini-2.5-pro is not available for this key", "gemini", { provider: "gemini", model: "gemini-2.0-flash" }, notThere("gemini-2.5-pro")],
    ["API error: 404", "openai", { provider: "openai", model: "gpt-x" }, notThere("gpt-x")],
    ["API error: 404", "openai", { provider: "anthropic", model: "claude-x" }, "The model is not available for this key. Choose another model."],
  ])("a missing model: %s", (text, vendor, active, shown) => {
    expect(turnErrorText(text, gone(vendor), "anthropic", "en-US", active)).toBe(shown);
  });

  it("groups the number by the given locale", () => {
    expect(turnErrorText("prompt is too long: 2345678 tokens > 1000000", null, "anthropic", "de-DE")).toBe(
      "This conversation has exceeded the limit (1.000.000 tokens). Please start a new conversation.",
    );
  });
});

describe("facts kept with a stored notice", () => {
  const kept: FailureFacts = { vendor: "anthropic", step: "status", statusCode: 503, unreachable: false, reason: null, exitStatus: null, signal: null };
  it.each([
    [JSON.stringify({ failure: kept }), kept],
    [JSON.stringify({ failure: null }), null],
    [null, null],
    ["", null],
    ["not json", null],
    ["[1,2]", null],
  ] as const)("%j", (metadata, facts) => {
    expect(storedFacts(metadata)).toEqual(facts);
  });
});

describe("reasons as the user reads them", () => {
  it.each([
    ["Failed to save user message: database is locked", "The data file is busy; try again in a moment."],
    ["Failed to get active model: database is locked", "The data file is busy; try again in a moment."],
    ["database table is locked", "The data file is busy; try again in a moment."],
    ["Failed to connect to database: disk I/O error", "Failed to connect to database: disk I/O error"],
    ["Desk not found", "Desk not found"],
  ])("%j", (reason, shown) => {
    expect(plainReason(reason)).toBe(shown);
  });

  it.each([
    ["Signature verification failed", "signature verification failed."],
    ["HTTP 404 Not Found", "HTTP 404 Not Found."],
    ["no answer within 30 seconds.", "no answer within 30 seconds."],
    ["  Übertragung fehlgeschlagen ", "übertragung fehlgeschlagen."],
    ["", ""],
  ])("%j after a colon", (text, clause) => {
    expect(asClause(text)).toBe(clause);
  });
});
