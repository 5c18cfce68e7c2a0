import { describe, expect, it } from "vitest";
import { classify, rewriteTurnError, turnFailureOf } from "./errors";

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
