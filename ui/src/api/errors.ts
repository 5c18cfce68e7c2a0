// How a rejection is presented. The native side's wording decides the class,
// so the rules are substring tests on the lower-cased reason, first match.
import type { Provider } from "./types";

export type ErrorType =
  | "api_key"
  | "rate_limit"
  | "network"
  | "database"
  | "authentication"
  | "validation"
  | "unknown";
export type Presentation = "banner" | "toast" | "inline";

export interface Classified {
  type: ErrorType;
  shown: string;
  presentation: Presentation;
  severity: "high" | "medium" | "low";
}

const RULES: Array<{ any: string[]; type: ErrorType; shown?: string; presentation: Presentation; severity: Classified["severity"] }> = [
  { any: ["api key", "unauthorized"], type: "api_key", presentation: "banner", severity: "high" },
  { any: ["rate limit", "quota"], type: "rate_limit", presentation: "toast", severity: "medium" },
  {
    any: ["network", "connection", "failed to fetch"],
    type: "network",
    shown: "A network error occurred. Please check your connection.",
    presentation: "toast",
    severity: "medium",
  },
  { any: ["database", "sqlite"], type: "database", presentation: "toast", severity: "medium" },
  {
    any: ["authentication", "login", "not authenticated"],
    type: "authentication",
    shown: "An authentication error occurred. Please log in again.",
    presentation: "banner",
    severity: "high",
  },
  { any: ["invalid", "input"], type: "validation", presentation: "inline", severity: "low" },
];

export function classify(reason: string): Classified {
  const lower = reason.toLowerCase();
  for (const rule of RULES) {
    if (rule.any.some((s) => lower.includes(s))) {
      return { type: rule.type, shown: rule.shown ?? reason, presentation: rule.presentation, severity: rule.severity };
    }
  }
  return {
    type: "unknown",
    shown: "An unexpected error occurred. Please try again.",
    presentation: "toast",
    severity: "medium",
  };
}

// A rejected command: the native text as sent (`reason`) and its class.
export class ApiError extends Error {
  readonly reason: string;
  readonly command: string;
  readonly classified: Classified;

  constructor(command: string, reason: string) {
    super(reason);
    this.name = "ApiError";
    this.command = command;
    this.reason = reason;
    this.classified = classify(reason);
  }

  get type(): ErrorType {
    return this.classified.type;
  }

  get shown(): string {
    return this.classified.shown;
  }
}

// The reason text of anything a wrapper or the bridge rejected with.
export function reasonOf(error: unknown): string {
  if (error instanceof ApiError) return error.reason;
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

// The store gave up waiting for the data file: another program (a backup, a
// second copy of the application, a database tool) holds it.
const DATA_FILE_BUSY = /database (?:table )?is locked|database is busy/i;

// A rejection's reason as the user reads it: the text as sent, except where
// it only names the store's own state.
export function plainReason(reason: string): string {
  return DATA_FILE_BUSY.test(reason) ? "The data file is busy; try again in a moment." : reason;
}

export function messageOf(error: unknown): string {
  return plainReason(reasonOf(error));
}

// `text` ending a sentence after a colon: its first word in lower case
// unless written in capitals ("HTTP"), and a full stop.
export function asClause(text: string): string {
  let out = text.trim();
  if (/^\p{Lu}\p{Ll}/u.test(out)) out = out[0].toLowerCase() + out.slice(1);
  return !out || /[.!?…]$/.test(out) ? out : `${out}.`;
}

const PROVIDER_NAMES: Record<Provider, string> = { anthropic: "Claude", gemini: "Gemini", openai: "OpenAI" };

// How the model API failed: the HTTP status it answered with, or that it
// could not be reached at all. A live error carries these beside its text;
// a stored notice keeps only the text, read by storedTurnFailure.
export interface TurnFailure {
  statusCode?: number | null;
  unreachable?: boolean;
}

// The facts of an "interaction-error" payload; anything malformed is left out.
export function turnFailureOf(payload: Record<string, unknown> | null | undefined): TurnFailure {
  const status = payload?.statusCode;
  return {
    statusCode: typeof status === "number" && Number.isInteger(status) ? status : null,
    unreachable: payload?.unreachable === true,
  };
}

// What a model API's error body says about the status it came with: a
// gateway's HTML page names it in its title, a JSON error by its code
// (Gemini) or by a type only a server-side failure has (Anthropic).
const SERVER_ERROR_TYPES: Record<string, number> = { api_error: 500, overloaded_error: 529 };
const STATUS_PHRASES: Array<[string, number]> = [
  ["internal server error", 500],
  ["bad gateway", 502],
  ["service unavailable", 503],
  ["gateway timeout", 504],
];

function statusOfBody(body: string): number | null {
  const page = /<(?:title|h1)[^>]*>\s*(\d{3})\b/i.exec(body);
  if (page) return Number(page[1]);
  if (/^\s*</.test(body)) {
    const lower = body.toLowerCase();
    return STATUS_PHRASES.find(([phrase]) => lower.includes(phrase))?.[1] ?? null;
  }
  try {
    const error = (JSON.parse(body) as { error?: { code?: unknown; type?: unknown } } | null)?.error;
    if (typeof error?.code === "number" && Number.isInteger(error.code)) return error.code;
    if (typeof error?.type === "string") return SERVER_ERROR_TYPES[error.type] ?? null;
  } catch {
    // not JSON: no status to read
  }
  return null;
}

// How the transport failed, as libcurl words it.
const UNREACHABLE = [
  "couldn't connect",
  "could not connect",
  "connection refused",
  "connection reset",
  "empty reply from server",
  "timeout was reached",
  "operation timed out",
  "couldn't resolve",
  "could not resolve",
  "failure when receiving data",
  "failed sending data",
  "recv failure",
  "send failure",
  "ssl connect error",
  "transfer ended without a result",
];

// The facts of a failed turn read back from its stored notice, which keeps
// only the text: the model API's answer follows the client's "API request
// failed: " (Claude) or "… API error: " (OpenAI, Gemini); a transport failure
// is told in libcurl's words.
export function storedTurnFailure(text: string): TurnFailure {
  const body = /(?:API request failed|API error): ([\s\S]*)$/.exec(text)?.[1];
  if (body !== undefined) return { statusCode: statusOfBody(body), unreachable: false };
  const lower = text.toLowerCase();
  return { statusCode: null, unreachable: UNREACHABLE.some((s) => lower.includes(s)) };
}

// The text a failed chat turn shows in the transcript. The wording rules on
// the reason come first (a 529 "overloaded" keeps its own text); a server
// error or an unreachable API that no rule names is told plainly, its raw
// reason left for the details.
export function rewriteTurnError(
  text: string,
  provider: Provider = "anthropic",
  locale?: string,
  failure: TurnFailure = {},
): string {
  const lower = text.toLowerCase();
  const has = (...needles: string[]) => needles.some((n) => lower.includes(n));
  if (has("usage policy", "workspace api usage limits")) return text;
  if (has("rate_limit", "rate limit", "requests per minute")) {
    return "You're sending messages too quickly. Please wait a moment.";
  }
  if (has("prompt is too long", "context length", "context window")) {
    const numbers = /(\d[\d,]*)[^\d]+?(\d[\d,]*)/.exec(text);
    if (numbers) {
      const n = Number(numbers[1].replace(/,/g, ""));
      return `This conversation has exceeded the limit (${n.toLocaleString(locale)} tokens). Please start a new conversation.`;
    }
    return "This conversation has become too long. Please start a new conversation.";
  }
  if (has("overloaded")) {
    return `${PROVIDER_NAMES[provider]} is experiencing high demand. Please try again in a few moments.`;
  }
  if (has("invalid x-api-key", "authentication_error")) return "Your API key is invalid. Please check your settings.";
  const status = failure.statusCode;
  if (typeof status === "number" && status >= 500 && status <= 599) {
    return `${PROVIDER_NAMES[provider]} had a problem answering (HTTP ${status}). Please try again.`;
  }
  if (failure.unreachable) return `Could not reach ${PROVIDER_NAMES[provider]}. Please check your connection.`;
  return text;
}
