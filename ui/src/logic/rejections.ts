// Every rejection a screen shows passes here. Its class (api/errors.ts)
// decides the message and where it shows: a banner, a toast, or inline in
// the form that sent the command (a toast when the caller has no place for
// it). The native text stays under Details whenever the message is not it.
// The API-key forms, the credentials screen and the Google sign-in show the
// reason itself and do not come here; chat turns have their own wording.
import { ApiError, classify, plainReason, reasonOf, type Presentation } from "../api/errors";
import { toast, ui, type Notice } from "../stores";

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

export function showRejection(error: unknown, inline?: (notice: Notice) => void): void {
  const { presentation, ...notice } = rejectionOf(error);
  if (presentation === "banner") ui.set((s) => ({ ...s, banner: notice }));
  else if (presentation === "inline" && inline) inline(notice);
  else toast(notice.text, "error", notice.detail);
}
