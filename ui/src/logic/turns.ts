// Pure rules about the user's turns: what Retry sends again, and when a
// message counts as stored (the model is answering it).
import type { Transcript, UserItem } from "../events/transcript";

export interface RetryPayload {
  content: string;
  fileResourceIds: string[];
  // The message never left: it leaves the transcript and goes again in its
  // place. Otherwise it was stored and its turn failed: it stays, with its
  // notice, and the same message goes again as a new turn.
  replaces: boolean;
}

// What Retry on the user item `itemId` sends, or null when it offers none:
// a message that was not sent, or the latest message when its turn failed
// (its first reply is an error notice). A message the model answered with
// nothing, or one a later message followed, offers no Retry.
export function retryPayload(t: Transcript, itemId: string): RetryPayload | null {
  const item = t.byId[itemId];
  if (!item || item.type !== "user" || item.status !== "error") return null;
  const payload = { content: item.content, fileResourceIds: [...item.fileResourceIds] };
  if (!item.noAnswer) return { ...payload, replaces: true };
  const at = t.order.indexOf(itemId);
  const after = t.order.slice(at + 1).map((id) => t.byId[id]);
  if (after.some((i) => i.type === "user")) return null;
  const first = after[0];
  return first?.type === "system" && first.level === "error" ? { ...payload, replaces: false } : null;
}

// The messages still "sending" are now held by the store: the request is
// out and the model is working on the answer.
export function markStored(t: Transcript): Transcript {
  let byId = t.byId;
  for (const id of t.order) {
    const item = byId[id];
    if (item.type === "user" && item.status === "sending" && !item.stored) {
      byId = { ...byId, [id]: { ...item, stored: true } };
    }
  }
  return byId === t.byId ? t : { ...t, byId };
}

// Whether the view shows that the model is answering: a turn runs and no
// message of it is still on its way to the store.
export function answering(t: Transcript | undefined): boolean {
  if (!t?.busy) return false;
  return !t.order.some((id) => {
    const item = t.byId[id];
    return item.type === "user" && item.status === "sending" && !(item as UserItem).stored;
  });
}
