// Every rejection a screen shows passes here. Its class (api/errors.ts)
// decides the message and where it shows: a banner, a toast, or inline in
// the form that sent the command (a toast when the caller has no place for
// it). The native text stays under Details whenever the message is not it.
// The API-key forms, the credentials screen and the Google sign-in show the
// reason itself and do not come here; chat turns have their own wording.
import { ApiError, classify, plainReason, reasonOf, type Presentation } from "../api/errors";
import { toast, ui, type Notice } from "../stores";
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

// A one-shot model call that failed (suggested desk settings, a workflow
// read from the conversation), shown in the form that asked for it. `what`
// names what the model was asked for ("desk settings").
export function showModelFailure(error: unknown, what: string, inline: (notice: Notice) => void): void {
  showRejection(error, {
    inline,
    inPlace: true,
    reword: (reason) => {
      const known = magicFailure(reason, what);
      return known.detail !== null ? known : null;
    },
  });
}
