// How a rejection is presented. The native side's wording decides the class,
// so the rules are substring tests on the lower-cased reason, first match.
import type { AttachedFile, ChatItemMetadata, FailureFacts, LLMModel, Provider } from "./types";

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
    // The last three are how our HTTP client (libcurl) words a refused
    // connection and an unknown host, which name no "connection".
    any: ["network", "connection", "failed to fetch", "couldn't connect to server", "could not resolve host", "couldn't resolve host"],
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

// A rejected command: the native text as sent (`reason`), its class, and
// the failure's facts when the native side handed them (a model call, an
// HTTP answer, a peer that could not be reached).
export class ApiError extends Error {
  readonly reason: string;
  readonly command: string;
  readonly classified: Classified;
  readonly failure: FailureFacts | null;

  constructor(command: string, reason: string, failure: FailureFacts | null = null) {
    super(reason);
    this.name = "ApiError";
    this.command = command;
    this.reason = reason;
    this.classified = classify(reason);
    this.failure = failure;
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
// second copy of the application, a database tool) holds it. Held to the
// native text by tests/main/page_patterns_itest.cpp.
const DATA_FILE_BUSY = /database (?:table )?is locked|database is busy/i;

// A rejection's reason as the user reads it: the text as sent, except where
// it only names the store's own state.
export function plainReason(reason: string): string {
  return DATA_FILE_BUSY.test(reason) ? "The data file is busy; try again in a moment." : reason;
}

// The facts handed with a rejection, if any.
export function failureOf(error: unknown): FailureFacts | null {
  return error instanceof ApiError ? error.failure : null;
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

export const INVALID_KEY_SENTENCE = "Your API key is invalid. Please check your settings.";

// Gemini's words for a conversation past its model's window: "The input
// token count (…) exceeds the maximum number of tokens allowed (…)".
const TOKEN_CEILING = "exceeds the maximum number of tokens";

const NUMBER = String.raw`(\d[\d,]*)`;
// Where a vendor's text names its window: after a comparison ("199759 +
// 8192 > 200000", "210000 tokens > 200000 maximum"), else after the word
// for it ("maximum context length is 128000", "tokens allowed (1048576)").
const LIMIT_NAMED = [
  new RegExp(String.raw`\d(?: tokens)?\s*>\s*${NUMBER}`),
  new RegExp(String.raw`\b(?:maximum|allowed|limit)\b\D{0,40}?${NUMBER}`, "i"),
];

// The window a too-long conversation ran into, when the text has two
// numbers (the size and the window): the one it names as the limit, else
// the first.
function contextLimitIn(text: string): number | null {
  const numbers = new RegExp(String.raw`${NUMBER}\D+?${NUMBER}`).exec(text);
  if (!numbers) return null;
  const named = LIMIT_NAMED.map((pattern) => pattern.exec(text)).find((found) => found !== null);
  return Number((named ? named[1] : numbers[1]).replace(/,/g, ""));
}

// The design's turn-error rows, on the reason as sent (first match); null
// when none applies.
function turnErrorRow(text: string, vendor: string, locale?: string): string | null {
  const lower = text.toLowerCase();
  const has = (...needles: string[]) => needles.some((n) => lower.includes(n));
  if (has("usage policy", "workspace api usage limits")) return text;
  if (has("rate_limit", "rate limit", "requests per minute")) {
    return "You're sending messages too quickly. Please wait a moment.";
  }
  if (has("prompt is too long", "context length", "context window", "context limit", TOKEN_CEILING)) {
    const limit = contextLimitIn(text);
    if (limit !== null) {
      return `This conversation has exceeded the limit (${limit.toLocaleString(locale)} tokens). Please start a new conversation.`;
    }
    return "This conversation has become too long. Please start a new conversation.";
  }
  if (has("overloaded")) return `${vendor} is experiencing high demand. Please try again in a few moments.`;
  if (has("invalid x-api-key", "authentication_error")) return INVALID_KEY_SENTENCE;
  return null;
}

// The native side's text for a model the key cannot use, whichever vendor
// refused it: "The model {id} is not available for this key".
const MODEL_NAMED = /The model ([\w.:/-]{1,80}) is not available for this key/;

function modelNamedIn(text: string): string | null {
  const found = MODEL_NAMED.exec(text);
  return found ? found[1] : null;
}

// Whether a native text carries a reply body as it came: a JSON object or an
// HTML page. Such a text is for Details, never the sentence.
export function holdsBody(text: string): boolean {
  return /[{[]\s*"[^"\n]*"\s*:/.test(text) || /<\s*(!doctype\b|html\b|head\b|body\b|title\b)/i.test(text);
}

// The text a failed chat turn (or a one-shot model call) shows, live and
// after a reload alike: the design's rows on the reason first (a 529
// "overloaded" keeps its own text); else the failure's facts, as the native
// side handed them with the event and keeps them with the stored notice:
// what the vendor's body or the exchange named (a refused key, a region, a
// model, a page in the vendor's place, an answer cut off, a time-out), a
// model API that could not be reached, or a status that is not a success.
// The raw reason stays for the details. Without facts (a notice stored
// before they were kept) the reason shows as it was stored, unless it
// carries a reply body. The vendor is the one that failed; `provider` (the
// active model's) stands in when the facts name none. `model`: the active
// model, named when the vendor said the model is not there.
export function turnErrorText(
  text: string,
  facts: FailureFacts | null | undefined,
  provider: Provider = "anthropic",
  locale?: string,
  model?: LLMModel | null,
): string {
  const failedVendor = facts?.vendor ?? provider;
  const vendor = PROVIDER_NAMES[failedVendor];
  const row = turnErrorRow(text, vendor, locale);
  if (row !== null) return row;
  const status = facts?.statusCode;
  const answered = typeof status === "number" ? ` (HTTP ${status})` : "";
  switch (facts?.reason) {
    case "invalid_key":
      return INVALID_KEY_SENTENCE;
    case "region":
      return `${vendor} is not available in your region.`;
    case "model_not_found": {
      // The model the native text names (the one the call asked for), so
      // the notice reads the same after a reload; else the active model
      // when it is that vendor's.
      const named = modelNamedIn(text) ?? (model && model.provider === failedVendor ? model.model : null);
      return named
        ? `The model ${named} is not available for this key. Choose another model.`
        : "The model is not available for this key. Choose another model.";
    }
    case "not_vendor":
      return `Could not reach ${vendor}: something on the network answered in its place${answered}. Please check your connection.`;
    case "cut_off":
      return `${vendor}'s answer was cut off before it ended. Please try again.`;
  }
  if (facts?.reason === "timeout" || status === 408) return `${vendor} took too long to answer. Please try again.`;
  if (facts?.unreachable) return `Could not reach ${vendor}. Please check your connection.`;
  if (facts?.step === "status" && typeof status === "number") {
    if (status >= 500 && status <= 599) return `${vendor} had a problem answering (HTTP ${status}). Please try again.`;
    if (status === 401 || status === 403) return INVALID_KEY_SENTENCE;
    if (status === 429) return `${vendor} refused the request: a rate or quota limit was reached. Please wait, or check your plan.`;
    return `${vendor} refused the request (HTTP ${status}).`;
  }
  return holdsBody(text) ? `${vendor} could not answer. Please try again.` : text;
}

// The files a stored user message keeps the names of (its `metadata` JSON
// text): those whose records were removed; none when the text keeps none or
// is not what the native side writes.
export function keptFiles(metadata: string | null | undefined): AttachedFile[] {
  if (!metadata) return [];
  try {
    const parsed = JSON.parse(metadata) as ChatItemMetadata | null;
    const list = parsed && typeof parsed === "object" && Array.isArray(parsed.attachments) ? parsed.attachments : [];
    return list.filter((f): f is AttachedFile => !!f && typeof f.id === "string" && typeof f.name === "string");
  } catch {
    return [];
  }
}

// The facts kept with a stored item (its `metadata` JSON text); null when it
// keeps none or the text is not what the native side writes.
export function storedFacts(metadata: string | null | undefined): FailureFacts | null {
  if (!metadata) return null;
  try {
    const parsed = JSON.parse(metadata) as ChatItemMetadata | null;
    return parsed && typeof parsed === "object" && parsed.failure && typeof parsed.failure === "object" ? parsed.failure : null;
  } catch {
    return null;
  }
}
