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

// The latest turn, when it failed: the message that started it and the
// error notice that ended it. Whatever the turn did before its notice (an
// answer begun, a tool that ran) it failed, and only the latest turn can be
// tried again: a later message builds on what the earlier ones got.
export function latestFailedTurn(t: Transcript): { userId: string; noticeId: string } | null {
  for (let at = t.order.length - 1; at >= 0; at--) {
    const item = t.byId[t.order[at]];
    if (item.type !== "user") continue;
    const lastId = t.order[t.order.length - 1];
    const last = t.byId[lastId];
    if (lastId === item.id || last.type !== "system" || last.level !== "error") return null;
    return { userId: item.id, noticeId: lastId };
  }
  return null;
}

// What Retry on the user item `itemId` sends, or null when it offers none:
// a message that was not sent, or the message of the latest turn when that
// turn failed (latestFailedTurn).
export function retryPayload(t: Transcript, itemId: string): RetryPayload | null {
  const item = t.byId[itemId];
  if (!item || item.type !== "user") return null;
  const payload = { content: item.content, fileResourceIds: [...item.fileResourceIds] };
  if (item.status === "error" && !item.noAnswer) return { ...payload, replaces: true };
  return latestFailedTurn(t)?.userId === itemId ? { ...payload, replaces: false } : null;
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
