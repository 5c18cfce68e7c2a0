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

const PROVIDER_NAMES: Record<Provider, string> = { anthropic: "Claude", gemini: "Gemini", openai: "OpenAI" };

// How the model API failed, as the native side reports it with the error
// (never read from the text): the HTTP status it answered with, or that it
// could not be reached at all.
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
