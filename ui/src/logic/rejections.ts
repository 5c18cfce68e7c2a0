// Every rejection a screen shows passes here. Its class (api/errors.ts)
// decides the message and where it shows: a banner, a toast, or inline in
// the form that sent the command (a toast when the caller has no place for
// it). The native text stays under Details whenever the message is not it.
// The API-key forms, the credentials screen and the Google sign-in show the
// reason itself and do not come here; chat turns have their own wording.
import { ApiError, INVALID_KEY_SENTENCE, classify, failureOf, plainReason, reasonOf, turnErrorText, type Presentation } from "../api/errors";
import type { LLMModel } from "../api/types";
import { models, toast, ui, type Notice } from "../stores";
import { magicFailure } from "./workflow";

export interface Rejection extends Notice {
  presentation: Presentation;
}

export function rejectionOf(error: unknown): Rejection {
  const reason = reasonOf(error);
  const classified = error instanceof ApiError ? error.classified : classify(reason);
  // Rows shown as sent keep the page's plain rewording of a known store state.
  const text = classified.shown === reason ? plainReason(reason) : classified.shown;
  return { text, detail: text === reason ? null : reason, presentation: classified.presentation };
}

// The reason itself, for the places that show it as sent (the credentials
// screen, a preview's failure), with the page's plain rewording of a known
// store state and the native text under Details when reworded.
export function asSent(error: unknown): Notice {
  const reason = reasonOf(error);
  const text = plainReason(reason);
  return { text, detail: text === reason ? null : reason };
}

// A toast with the reason as sent.
export function toastAsSent(error: unknown): void {
  const notice = asSent(error);
  toast(notice.text, "error", notice.detail);
}

// A rejection worded by its class, after `lead` (what failed), for a place
// that shows it later or in a place of its own.
export function describeRejection(error: unknown, lead?: string): Notice {
  const { presentation: _presentation, ...notice } = rejectionOf(error);
  return withLead(notice, lead);
}

export interface ShowOptions {
  // Where an inline notice goes.
  inline?: (notice: Notice) => void;
  // The failure belongs to the open form or view that asked (a suggestion,
  // a workflow read, a list it shows): it shows there whatever its class,
  // and a banner class raises the banner as well, since the key or the
  // session it names outlives the form.
  inPlace?: boolean;
  // A sentence saying what failed, before the class's message.
  lead?: string;
  // The page's own sentence for a failure it knows, tried first.
  reword?: (reason: string) => Notice | null;
}

function withLead(notice: Notice, lead: string | undefined): Notice {
  return lead ? { text: `${lead} ${notice.text}`, detail: notice.detail } : notice;
}

export function showRejection(error: unknown, options?: ((notice: Notice) => void) | ShowOptions): void {
  const { inline, inPlace = false, lead, reword } = typeof options === "function" ? { inline: options } : (options ?? {});
  const { presentation, ...classNotice } = rejectionOf(error);
  const reworded = reword?.(reasonOf(error)) ?? null;
  const notice = withLead(reworded ?? classNotice, lead);
  if (presentation === "banner") ui.set((s) => ({ ...s, banner: withLead(classNotice, lead) }));
  if (inline && (inPlace || presentation === "inline")) inline(notice);
  else if (presentation !== "banner") toast(notice.text, "error", notice.detail);
}

// The native side's words when no model key can be read at all.
const NO_MODEL_KEY = /no llm provider configured/i;
export const NO_MODEL_KEY_SENTENCE = "No model API key is set. Please add one in Settings.";

export interface ModelFailure {
  // What the form that asked shows.
  notice: Notice;
  // The API-key banner, when the failure is the key's (null: none).
  banner: Notice | null;
}

// A one-shot model call that failed (suggested desk settings, a workflow
// read from the conversation), worded as a failed turn is: by the turn rows
// on its text and its facts, never by the rejection classes, so a refused
// model key is the invalid-key sentence and not a session to sign in again.
// `what` names what the model was asked for ("desk settings"). Only a
// failure no row words (no facts came with it) falls back to its class,
// and the native text, which names the operation, stays under Details.
export function modelFailure(error: unknown, what: string, active: LLMModel | null = null): ModelFailure {
  const reason = reasonOf(error);
  const shaped = magicFailure(reason, what);
  if (shaped.detail !== null) return { notice: shaped, banner: null };
  if (NO_MODEL_KEY.test(reason)) {
    const notice = { text: NO_MODEL_KEY_SENTENCE, detail: reason };
    return { notice, banner: notice };
  }
  const plain = plainReason(reason);
  if (plain !== reason) return { notice: { text: plain, detail: reason }, banner: null };
  const sentence = turnErrorText(reason, failureOf(error), active?.provider, undefined, active);
  if (sentence !== reason) {
    const notice = { text: sentence, detail: reason };
    return { notice, banner: sentence === INVALID_KEY_SENTENCE ? notice : null };
  }
  const { presentation, ...byClass } = rejectionOf(error);
  const notice = /magic operation/i.test(byClass.text)
    ? { text: `The model could not be asked for ${what}. Please try again.`, detail: reason }
    : byClass;
  return { notice, banner: presentation === "banner" ? notice : null };
}

// A model call's failure shown in the form that asked for it, with the
// API-key banner when the key is at fault: the banner lies under the
// form's scrim and outlives it.
export function showModelFailure(error: unknown, what: string, inline: (notice: Notice) => void): void {
  const { notice, banner } = modelFailure(error, what, models.get().active);
  if (banner) ui.set((s) => ({ ...s, banner }));
  inline(notice);
}

// The catalogue's texts when its server answered but not with the
// catalogue: a status, a page, a body that is not the expected JSON.
const CATALOGUE_ANSWERED = /invalid response|no data returned|failed to read response/i;

// A catalogue that could not be loaded. An answer that arrived is not a
// network failure, even though the native text starts "Failed to fetch":
// the native side hands its status with the failure (a backend's own error
// comes with a 200 or a 500), and the sentence names a status that is not
// a success. Null when no answer arrived (the rejection's class words it).
export function catalogueFailure(error: unknown): Notice | null {
  const reason = reasonOf(error);
  const facts = failureOf(error);
  const status = facts?.unreachable ? null : facts?.statusCode;
  const shape = CATALOGUE_ANSWERED.test(reason);
  if (typeof status !== "number" && !shape) return null;
  let answered: string;
  if (facts?.reason === "cut_off") answered = "the server's answer was cut off";
  else if (facts?.reason === "timeout") answered = "the server's answer took too long";
  else if (typeof status === "number" && (status < 200 || status > 299)) answered = `the server answered HTTP ${status}`;
  else if (shape) answered = "the server's answer was not the catalogue";
  else answered = "the server answered with an error";
  return { text: `The catalogue could not be loaded (${answered}). Please try again later.`, detail: reason };
}
