// Conversations of a desk: opening one, loading its transcript, sending,
// stopping, titles, deleting, and routing the interaction events to the
// transcript they belong to (on screen or not).
import * as api from "../api/commands";
import { plainReason, reasonOf } from "../api/errors";
import type { Conversation, ConversationUpdated, Events, InteractionEventName, Resource } from "../api/types";
import {
  append,
  buildHistory,
  defaultContext,
  emptyTranscript,
  fromStored,
  mergeLoaded,
  reduceInteraction,
  shouldRetitle,
  titleFor,
  withStoredFacts,
  awaitingFacts,
  type ReduceContext,
  type Transcript,
} from "../events/transcript";
import { conversations, models, type DeskConversations } from "../stores";
import { clearDraft } from "./drafts";
import { track } from "./session";
import { markStored, retryPayload } from "./turns";

const OPEN_GUARD_MS = 300;

function deskEntry(deskId: string): DeskConversations {
  return conversations.get().byDesk[deskId] ?? { list: [], openId: null, opening: false, openFailed: false, loaded: false };
}

function setDesk(deskId: string, patch: Partial<DeskConversations>): void {
  conversations.set((s) => ({ ...s, byDesk: { ...s.byDesk, [deskId]: { ...deskEntry(deskId), ...patch } } }));
}

function setTranscript(id: number, change: (t: Transcript) => Transcript): void {
  conversations.set((s) => {
    const current = s.transcripts[id];
    if (!current) return s;
    const next = change(current);
    return next === current ? s : { ...s, transcripts: { ...s.transcripts, [id]: next } };
  });
}

export function reduceContext(): ReduceContext {
  const active = models.get().active;
  return { ...defaultContext, provider: active?.provider, model: active };
}

// A desk's list asked for while an earlier ask is still out shares its
// answer: the sidebar, the chat and the start-up each want it at once when
// the layout first shows. The answer is stored before the ask stops being
// shared, so at no point is the list neither stored nor on its way. A change
// made here (a conversation created or deleted) forgets the shared ask, so
// what follows asks again, and the forgotten ask's answer, older than the
// change, is not stored.
const listsInFlight = new Map<string, Promise<Conversation[]>>();

function fetchConversationList(deskId: string): Promise<Conversation[]> {
  const shared = listsInFlight.get(deskId);
  if (shared) return shared;
  const ask = api
    .get_conversations_for_desk(deskId)
    .then((list) => {
      if (listsInFlight.get(deskId) === ask) setDesk(deskId, { list, loaded: true });
      return list;
    })
    .finally(() => {
      if (listsInFlight.get(deskId) === ask) listsInFlight.delete(deskId);
    });
  listsInFlight.set(deskId, ask);
  return ask;
}

export async function loadConversationList(deskId: string): Promise<Conversation[]> {
  try {
    return await fetchConversationList(deskId);
  } catch {
    setDesk(deskId, { loaded: true });
    return deskEntry(deskId).list;
  }
}

// Opens the desk's empty "New Chat", creating one when there is none.
// Requests while one runs are dropped; the guard lifts 300 ms after.
export async function openNewConversation(deskId: string): Promise<void> {
  if (deskEntry(deskId).opening) return;
  setDesk(deskId, { opening: true, openFailed: false });
  try {
    const list = await fetchConversationList(deskId);
    const existing = list.find((c) => c.title === "New Chat" && c.messageCount === 0);
    if (existing) {
      await showConversation(deskId, existing.id);
      return;
    }
    const created = await api.create_conversation_for_desk(deskId);
    listsInFlight.delete(deskId);
    const conversation = await api.get_conversation(created.id);
    setDesk(deskId, { list: [conversation, ...deskEntry(deskId).list.filter((c) => c.id !== conversation.id)] });
    // Just read: the load does not ask for it again.
    await showConversation(deskId, conversation.id, conversation);
  } catch (error) {
    console.error("Failed to create new conversation for desk:", reasonOf(error));
    setDesk(deskId, { openFailed: true });
  } finally {
    setTimeout(() => setDesk(deskId, { opening: false }), OPEN_GUARD_MS);
  }
}

export async function showConversation(deskId: string, id: number, record?: Conversation): Promise<void> {
  setDesk(deskId, { openId: id, openFailed: false });
  await loadConversation(id, record);
}

// `record`: the conversation's record when the caller has just read it.
export async function loadConversation(id: number, record?: Conversation): Promise<void> {
  conversations.set((s) => ({
    ...s,
    loading: { ...s.loading, [id]: true },
    transcripts: { ...s.transcripts, [id]: s.transcripts[id] ?? emptyTranscript() },
  }));
  try {
    const items = await api.load_chat_message_items(id);
    const active = models.get().active;
    const loaded = fromStored(items, active?.provider, undefined, active);
    conversations.set((s) => ({ ...s, transcripts: { ...s.transcripts, [id]: mergeLoaded(loaded, s.transcripts[id]) } }));
  } catch (error) {
    console.error("Failed to load chat items:", reasonOf(error));
  }
  try {
    const fresh = record ?? (await api.get_conversation(id));
    conversations.set((s) => ({ ...s, records: { ...s.records, [id]: fresh } }));
  } catch {
    // the view keeps what it has
  }
  try {
    const resources: Resource[] = await api.get_conversation_resources(id);
    conversations.set((s) => ({ ...s, resources: { ...s.resources, [id]: resources } }));
  } catch {
    // ignored: attachments are shown from the items
  }
  conversations.set((s) => ({ ...s, loading: { ...s.loading, [id]: false } }));
}

export interface Attachment {
  id: string;
  name: string;
  path: string;
  size: number | null;
}

let stopRequested = new Set<number>();
// Conversations whose turn request is out: the store's next announcement
// for one says its message is stored.
let requestsOut = new Set<number>();

// `historyBefore`: the history stops at that item (Retry of a failed turn:
// the turn it sends again is not part of its own history).
export async function sendMessage(
  deskId: string,
  conversationId: number,
  content: string,
  attachments: Attachment[],
  historyBefore?: string,
): Promise<void> {
  const state = conversations.get();
  const before = state.transcripts[conversationId] ?? emptyTranscript();
  if (before.busy) return;
  const history = buildHistory(before, historyBefore);
  const record = state.records[conversationId] ?? deskEntry(deskId).list.find((c) => c.id === conversationId);
  const retitle = shouldRetitle(record?.title, before.order.length);
  const now = Date.now();
  const userId = `user_${now}_${defaultContext.random()}`;
  conversations.set((s) => ({
    ...s,
    transcripts: {
      ...s.transcripts,
      [conversationId]: {
        ...append(s.transcripts[conversationId] ?? emptyTranscript(), {
          id: userId,
          type: "user",
          content,
          fileResourceIds: attachments.map((a) => a.id),
          status: "sending",
          createdAt: now,
        }),
        busy: true,
      },
    },
  }));
  stopRequested.delete(conversationId);
  // Awaited: its announcement comes before the turn's request, so it is
  // never taken for the message's.
  if (retitle) {
    // A failed rename only leaves the title "New Chat"; the conversation
    // and its message are kept (the wrapper logged the failure).
    await api.update_conversation_title(conversationId, titleFor(content)).catch(() => undefined);
  }
  await track("message_sent", {
    has_attachments: attachments.length > 0,
    character_count: content.length,
    conversation_message_count: history.length + 1,
  });
  requestsOut.add(conversationId);
  try {
    await api.execute_llm_interaction({
      content,
      fileResourceIds: attachments.map((a) => a.id),
      conversationId,
      conversationHistory: history,
      deskId,
    });
    setTranscript(conversationId, (t) => settleUser(t, userId, "completed"));
  } catch (error) {
    const reason = reasonOf(error);
    if (stopRequested.has(conversationId) && reason.toLowerCase().includes("cancelled")) {
      setTranscript(conversationId, (t) => {
        const hasNotice = t.order.slice(-3).some((id) => {
          const i = t.byId[id];
          return i.type === "system" && i.content === "User cancelled interaction";
        });
        const settled = settleUser(t, userId, "completed");
        return hasNotice ? settled : reduceInteraction(settled, "interaction-cancelled", { conversationId }, reduceContext());
      });
    } else {
      setTranscript(conversationId, (t) => settleUser(t, userId, "error", plainReason(reason)));
    }
  } finally {
    requestsOut.delete(conversationId);
    stopRequested.delete(conversationId);
    setTranscript(conversationId, (t) => (t.busy ? { ...t, busy: false } : t));
  }
}

// `failure`: why the message never left, when it did not.
function settleUser(t: Transcript, id: string, status: "completed" | "error", failure?: string): Transcript {
  const item = t.byId[id];
  if (!item || item.status !== "sending") return t;
  return { ...t, byId: { ...t.byId, [id]: { ...item, status, ...(failure ? { failure } : {}) } } };
}

// Sends a message again with its text and attachments: one that was not
// sent in its place, one whose turn failed as a new turn (see retryPayload).
export async function retryMessage(conversationId: number, itemId: string): Promise<void> {
  const state = conversations.get();
  const deskId =
    state.records[conversationId]?.deskId ??
    Object.entries(state.byDesk).find(([, e]) => e.openId === conversationId || e.list.some((c) => c.id === conversationId))?.[0];
  const t = state.transcripts[conversationId];
  const payload = t ? retryPayload(t, itemId) : null;
  if (!deskId || !t || t.busy || !payload) return;
  if (payload.replaces) {
    setTranscript(conversationId, (cur) => {
      if (!cur.byId[itemId]) return cur;
      const byId = { ...cur.byId };
      delete byId[itemId];
      return { ...cur, order: cur.order.filter((id) => id !== itemId), byId };
    });
  }
  const attachments = payload.fileResourceIds.map((id) => ({ id, name: id, path: "", size: null }));
  await sendMessage(deskId, conversationId, payload.content, attachments, payload.replaces ? undefined : itemId);
}

export async function stopInteraction(conversationId: number): Promise<void> {
  stopRequested.add(conversationId);
  try {
    await api.cancel_llm_interaction(conversationId);
  } catch (error) {
    console.error("Failed to cancel interaction:", reasonOf(error));
  }
}

export async function deleteConversation(deskId: string, id: number): Promise<void> {
  await api.delete_conversation(id);
  clearDraft(id);
  listsInFlight.delete(deskId);
  await loadConversationList(deskId);
  if (deskEntry(deskId).openId === id) {
    setDesk(deskId, { openId: null });
    await openNewConversation(deskId);
  }
}

// ----- events -----

export function handleInteractionEvent<K extends InteractionEventName>(name: K, payload: Partial<Events[K]>): void {
  const id = Number(payload?.conversationId);
  if (!Number.isFinite(id)) return;
  setTranscript(id, (t) => reduceInteraction(t, name, payload, reduceContext()));
}

// Conversations whose stored items are being read for the facts of calls
// that failed live, and those stored to again meanwhile.
let factsReads = new Set<number>();
let factsStale = new Set<number>();

// A call that failed live is worded by the facts its stored item keeps:
// read once it is stored (the store announces each item it stores).
async function readStoredFacts(id: number): Promise<void> {
  if (factsReads.has(id)) {
    factsStale.add(id);
    return;
  }
  factsReads.add(id);
  try {
    do {
      factsStale.delete(id);
      try {
        const items = await api.load_chat_message_items(id);
        setTranscript(id, (t) => withStoredFacts(t, items));
      } catch (error) {
        console.error("Failed to load chat items:", reasonOf(error));
        return;
      }
    } while (factsStale.has(id) && awaitingFacts(conversations.get().transcripts[id]));
  } finally {
    factsReads.delete(id);
    factsStale.delete(id);
  }
}

export function handleConversationUpdated(payload: ConversationUpdated): void {
  const id = Number(payload?.conversationId);
  if (requestsOut.has(id)) setTranscript(id, markStored);
  if (awaitingFacts(conversations.get().transcripts[id])) void readStoredFacts(id);
  const s = conversations.get();
  const byDesk = { ...s.byDesk };
  for (const [deskId, entry] of Object.entries(byDesk)) {
    const found = entry.list.find((c) => c.id === id);
    if (!found) continue;
    const renamed = { ...found, title: payload.title, messageCount: payload.messageCount ?? found.messageCount };
    byDesk[deskId] = { ...entry, list: [renamed, ...entry.list.filter((c) => c.id !== id)] };
  }
  conversations.set({ ...s, byDesk });
  const open = Object.values(byDesk).some((e) => e.openId === id);
  if (open) {
    api.get_conversation(id).then(
      (record) => conversations.set((st) => ({ ...st, records: { ...st.records, [id]: record } })),
      () => {},
    );
  }
}

export function resetConversationLogic(): void {
  stopRequested = new Set();
  requestsOut = new Set();
  factsReads = new Set();
  factsStale = new Set();
  listsInFlight.clear();
}
