import { describe, expect, it } from "vitest";
import { asClause, classify, plainReason, rewriteTurnError, storedTurnFailure, turnFailureOf } from "./errors";

describe("rejection classification", () => {
  it.each([
    ["Invalid API key", "api_key", "Invalid API key", "banner"],
    ["401 Unauthorized", "api_key", "401 Unauthorized", "banner"],
    ["Rate limit exceeded. Please try again later.", "rate_limit", "Rate limit exceeded. Please try again later.", "toast"],
    ["monthly quota reached", "rate_limit", "monthly quota reached", "toast"],
    ["Network unreachable", "network", "A network error occurred. Please check your connection.", "toast"],
    ["TypeError: Failed to fetch", "network", "A network error occurred. Please check your connection.", "toast"],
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

describe("turn error rewrite", () => {
  const tooLong = (n: string) => `This conversation has exceeded the limit (${n} tokens). Please start a new conversation.`;
  it.each([
    ["Your request violates our usage policy", "anthropic", "Your request violates our usage policy"],
    ["You have reached your Workspace API usage limits; rate_limit", "anthropic", "You have reached your Workspace API usage limits; rate_limit"],
    ["rate_limit_error: 50 requests per minute", "anthropic", "You're sending messages too quickly. Please wait a moment."],
    ["Rate limit hit", "openai", "You're sending messages too quickly. Please wait a moment."],
    ["rate_limit: prompt is too long: 210000 tokens > 200000 maximum", "anthropic", "You're sending messages too quickly. Please wait a moment."],
    ["prompt is too long: 210000 tokens > 200000 maximum", "anthropic", tooLong("210,000")],
    ["This model's maximum context length is 128000 tokens, you requested 130512", "openai", tooLong("128,000")],
    ["prompt is too long: 210000 tokens", "anthropic", "This conversation has become too long. Please start a new conversation."],
    ["exceeds the context window", "gemini", "This conversation has become too long. Please start a new conversation."],
    ["Overloaded", "anthropic", "Claude is experiencing high demand. Please try again in a few moments."],
    ["the model is OVERLOADED", "gemini", "Gemini is experiencing high demand. Please try again in a few moments."],
    ["server overloaded", "openai", "OpenAI is experiencing high demand. Please try again in a few moments."],
    ["authentication_error: invalid x-api-key", "anthropic", "Your API key is invalid. Please check your settings."],
    ["Tool failed: boom", "anthropic", "Tool failed: boom"],
  ] as const)("%j (%s)", (text, provider, shown) => {
    expect(rewriteTurnError(text, provider, "en-US")).toBe(shown);
  });

  // How the model API failed comes from the event's fields, never the text;
  // the wording rules on the reason still come first.
  const serverError = (status: number, provider: string) => `${provider} had a problem answering (HTTP ${status}). Please try again.`;
  it.each([
    ['{"type":"error","error":{"type":"api_error","message":"Internal server error"}}', { statusCode: 500 }, "anthropic", serverError(500, "Claude")],
    ["<html>Bad Gateway</html>", { statusCode: 502 }, "openai", serverError(502, "OpenAI")],
    ["Gemini API error: unavailable", { statusCode: 503 }, "gemini", serverError(503, "Gemini")],
    ["Overloaded", { statusCode: 529 }, "anthropic", "Claude is experiencing high demand. Please try again in a few moments."],
    ["rate_limit_error", { statusCode: 429 }, "anthropic", "You're sending messages too quickly. Please wait a moment."],
    ["invalid x-api-key", { statusCode: 401 }, "anthropic", "Your API key is invalid. Please check your settings."],
    ["Bad request: messages: empty", { statusCode: 400 }, "anthropic", "Bad request: messages: empty"],
    ["Request failed: Empty reply from server", { unreachable: true }, "anthropic", "Could not reach Claude. Please check your connection."],
    ["Couldn't connect to server", { unreachable: true }, "gemini", "Could not reach Gemini. Please check your connection."],
    ["Request failed: Empty reply from server", {}, "anthropic", "Request failed: Empty reply from server"],
    ["HTTP 500 in a tool's text", { statusCode: null, unreachable: false }, "anthropic", "HTTP 500 in a tool's text"],
  ] as const)("%j with %j (%s)", (text, failure, provider, shown) => {
    expect(rewriteTurnError(text, provider, "en-US", failure)).toBe(shown);
  });

  it.each([
    [{ statusCode: 500, unreachable: false }, { statusCode: 500, unreachable: false }],
    [{ statusCode: null, unreachable: true }, { statusCode: null, unreachable: true }],
    [{ statusCode: "500", unreachable: "yes" }, { statusCode: null, unreachable: false }],
    [{ statusCode: 500.5 }, { statusCode: null, unreachable: false }],
    [null, { statusCode: null, unreachable: false }],
  ] as const)("reads the failure of %j", (payload, failure) => {
    expect(turnFailureOf(payload as Record<string, unknown> | null)).toEqual(failure);
  });

  it("groups the number by the given locale", () => {
    expect(rewriteTurnError("prompt is too long: 1234567 tokens > 200000", "anthropic", "de-DE")).toBe(
      "This conversation has exceeded the limit (1.234.567 tokens). Please start a new conversation.",
    );
  });
});

describe("stored turn failures", () => {
  const serverError = (status: number) => `Claude had a problem answering (HTTP ${status}). Please try again.`;
  const unreachable = "Could not reach Claude. Please check your connection.";
  const nginx502 = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>";
  // The stored notice keeps the text alone; it reads as the live one did.
  it.each([
    ['API request failed: {"type":"error","error":{"type":"api_error","message":"Internal server error"}}', serverError(500)],
    [`API request failed: ${nginx502}`, serverError(502)],
    ["API request failed: <html><body>Service Unavailable</body></html>", serverError(503)],
    ['Gemini API error: {"error":{"code":503,"message":"The model is unavailable","status":"UNAVAILABLE"}}', serverError(503)],
    ["Request failed: Empty reply from server", unreachable],
    ["Request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", unreachable],
    ["Timeout was reached", unreachable],
    // Statuses no rule names, or none at all: as stored.
    ['API request failed: {"type":"error","error":{"type":"invalid_request_error","message":"messages: empty"}}', 'API request failed: {"type":"error","error":{"type":"invalid_request_error","message":"messages: empty"}}'],
    ["API request failed: <html><body>Teapot</body></html>", "API request failed: <html><body>Teapot</body></html>"],
    ['API request failed: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}', "Claude is experiencing high demand. Please try again in a few moments."],
    ["Tool execution timed out", "Tool execution timed out"],
    ["Failed to save assistant message: disk I/O error", "Failed to save assistant message: disk I/O error"],
  ])("%j", (text, shown) => {
    expect(rewriteTurnError(text, "anthropic", "en-US", storedTurnFailure(text))).toBe(shown);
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
