// The transcript of one conversation and the pure reducer that the seven
// interaction events drive. An event replaces at most one entry of `byId`
// (plus appends), so the list re-renders only the item that changed.
import { keptFiles, storedFacts, turnErrorText } from "../api/errors";
import type { AttachedFile, ChatMessageItem, Events, FailureFacts, HistoryEntry, InteractionEventName, LLMModel, Provider } from "../api/types";

export const MAX_ITEMS = 1000;

// The engine's error for a call it stopped because the user pressed Stop; it
// reports such calls as failed just before "interaction-cancelled".
export const TOOL_CANCELLED_ERROR = "Cancelled by user";

export type ItemStatus = "sending" | "loading" | "completed" | "error";

interface ItemBase {
  id: string;
  sequence: number;
  createdAt: number; // ms since the epoch
  status: ItemStatus;
  round?: number | null;
}
export interface UserItem extends ItemBase {
  type: "user";
  content: string;
  fileResourceIds: string[];
  // Files of the message whose records were removed, as they were named.
  keptFiles?: AttachedFile[];
  // The turn failed after the message was stored, or the model answered
  // with nothing to show: it was sent, it got no answer (unlike a message
  // that never left).
  noAnswer?: boolean;
  // Why a message that never left was not sent, as the user reads it.
  failure?: string;
  // A message still "sending" that the store already holds: the request is
  // out and the model is answering it.
  stored?: boolean;
}
export interface AssistantItem extends ItemBase {
  type: "assistant";
  content: string;
  thoughts: string | null;
}
export interface ToolItem extends ItemBase {
  type: "tool_execution";
  toolName: string;
  toolUseId: string;
  executionId: string;
  parameters: unknown;
  result?: unknown;
  error?: string | null;
  // What a failed call's error is worded by: the facts its stored item keeps
  // (null when it keeps none); left out while a call that failed live is
  // not stored yet.
  facts?: FailureFacts | null;
  executionTimeMs?: number | null;
  startedAt: number;
  cancelled?: boolean;
}
export interface SystemItem extends ItemBase {
  type: "system";
  content: string;
  level: "error" | "info" | string;
  // The reason as the native side gave it, when the text shown words it
  // differently.
  detail?: string;
}
export type StreamItem = UserItem | AssistantItem | ToolItem | SystemItem;

export interface Transcript {
  order: string[];
  byId: Record<string, StreamItem>;
  busy: boolean;
  nextSequence: number;
  // How many items were dropped from the top since the view was loaded.
  dropped: number;
}

export interface ReduceContext {
  now: () => number;
  random: () => string; // up to nine base-36 characters
  provider?: Provider;
  locale?: string;
  // The active model, named by a notice that says the model is not there.
  model?: LLMModel | null;
}

export const defaultContext: ReduceContext = {
  now: () => Date.now(),
  random: () => Math.random().toString(36).slice(2, 11),
};

export function emptyTranscript(): Transcript {
  return { order: [], byId: {}, busy: false, nextSequence: 0, dropped: 0 };
}

type NewItem = StreamItem extends infer I ? (I extends StreamItem ? Omit<I, "sequence"> : never) : never;

export function append(t: Transcript, item: NewItem): Transcript {
  const full = { ...item, sequence: t.nextSequence } as StreamItem;
  let order = [...t.order.filter((id) => id !== full.id), full.id];
  const byId = { ...t.byId, [full.id]: full };
  let dropped = t.dropped;
  if (order.length > MAX_ITEMS) {
    const cut = order.length - MAX_ITEMS;
    for (const id of order.slice(0, cut)) delete byId[id];
    order = order.slice(cut);
    dropped += cut;
  }
  return { ...t, order, byId, nextSequence: t.nextSequence + 1, dropped };
}

function replace(t: Transcript, id: string, change: (item: StreamItem) => StreamItem): Transcript {
  const item = t.byId[id];
  if (!item) return t;
  const next = change(item);
  return next === item ? t : { ...t, byId: { ...t.byId, [id]: next } };
}

function replaceWhere(t: Transcript, test: (item: StreamItem) => boolean, change: (item: StreamItem) => StreamItem) {
  let out = t;
  for (const id of t.order) if (test(t.byId[id])) out = replace(out, id, change);
  return out;
}

// The items of the turn that the user item at `at` (an index into `order`)
// started: those after it, up to the next user item.
function turnAt(t: Transcript, at: number): StreamItem[] {
  const out: StreamItem[] = [];
  for (const id of t.order.slice(at + 1)) {
    const item = t.byId[id];
    if (item.type === "user") break;
    out.push(item);
  }
  return out;
}

function lastUserAt(t: Transcript): number {
  for (let i = t.order.length - 1; i >= 0; i--) if (t.byId[t.order[i]].type === "user") return i;
  return -1;
}

// Whether a turn that ended got no answer: it failed before the model said
// anything (it opens with an error notice), or the model answered with
// nothing to show (no text, no thoughts, no tool call, no notice).
export function unanswered(turn: StreamItem[]): boolean {
  const first = turn[0];
  if (!first) return false;
  if (first.type === "system") return first.level === "error";
  return turn.every((i) => i.type === "assistant" && !i.content.trim() && !i.thoughts);
}

const failedTurn = (turn: StreamItem[]) => turn[0]?.type === "system" && turn[0].level === "error";

function markUnanswered(item: StreamItem): StreamItem {
  return { ...item, status: "error", noAnswer: true } as StreamItem;
}

// The last turn's "no answer" mark, looked at again once it is known to run
// on (its events still arrive, or the view it is merged into is busy): an
// empty first round only asked for tools. A failed turn keeps its mark.
function reviewLastMark(t: Transcript, running: boolean): Transcript {
  const at = lastUserAt(t);
  if (at < 0) return t;
  const item = t.byId[t.order[at]];
  if (item.type !== "user" || !item.noAnswer) return t;
  const turn = turnAt(t, at);
  if (failedTurn(turn) || (!running && unanswered(turn))) return t;
  return replace(t, item.id, () => {
    const { noAnswer: _mark, ...rest } = item;
    return { ...rest, status: "completed" };
  });
}

// At the end of a turn: its message marked when nothing answered it.
function markLastTurn(t: Transcript): Transcript {
  const at = lastUserAt(t);
  if (at < 0 || !unanswered(turnAt(t, at))) return t;
  return replace(t, t.order[at], markUnanswered);
}

const settleSending = (t: Transcript) =>
  replaceWhere(
    t,
    (i) => i.type === "user" && i.status === "sending",
    (i) => ({ ...i, status: "completed" }),
  );

// An interaction event as the reducer reads it: its name and its payload,
// typed by the compared event records. Every key may be missing (the
// reducer reads each with a fallback), none may be misspelt.
export type InteractionEvent = {
  [K in InteractionEventName]: { name: K; payload: Partial<Events[K]> };
}[InteractionEventName];

// One interaction event, already routed to this conversation.
export function reduceInteraction<K extends InteractionEventName>(
  t: Transcript,
  name: K,
  payload: Partial<Events[K]>,
  ctx: ReduceContext = defaultContext,
): Transcript {
  return reduceEvent(t, { name, payload } as InteractionEvent, ctx);
}

function reduceEvent(t: Transcript, event: InteractionEvent, ctx: ReduceContext): Transcript {
  switch (event.name) {
    case "llm-content-received": {
      const payload = event.payload;
      const now = ctx.now();
      const next = append(settleSending(reviewLastMark(t, true)), {
        id: `assistant_${now}_${ctx.random()}`,
        type: "assistant",
        content: String(payload.content ?? ""),
        thoughts: payload.thoughts ?? null,
        round: payload.interactionRound ?? null,
        status: "completed",
        createdAt: now,
      });
      return next;
    }
    case "llm-thoughts-received": {
      const payload = event.payload;
      const last = [...t.order].reverse().find((id) => t.byId[id].type === "assistant");
      if (!last) return t;
      return replace(t, last, (i) => ({ ...i, thoughts: String(payload.thoughts ?? "") }) as StreamItem);
    }
    case "tool-execution-started": {
      const payload = event.payload;
      const id = String(payload.toolExecutionId);
      const startedAt = Number(payload.startedAt) || ctx.now();
      return append(reviewLastMark(t, true), {
        id,
        type: "tool_execution",
        executionId: id,
        toolName: String(payload.toolName ?? ""),
        toolUseId: String(payload.toolUseId ?? ""),
        parameters: payload.parameters ?? null,
        startedAt,
        createdAt: startedAt,
        status: "loading",
      });
    }
    case "tool-execution-completed": {
      const payload = event.payload;
      const id = String(payload.toolExecutionId);
      const item = t.byId[id];
      if (!item || item.type !== "tool_execution") return t;
      const error = payload.errorMessage ?? null;
      return replace(t, id, (i) => ({
        ...(i as ToolItem),
        status: payload.success ? "completed" : "error",
        result: payload.resultData ?? null,
        error,
        executionTimeMs: payload.executionTimeMs ?? null,
        cancelled: !payload.success && error === TOOL_CANCELLED_ERROR,
      }));
    }
    case "interaction-complete":
      return { ...markLastTurn(settleSending(t)), busy: false };
    case "interaction-error": {
      const payload = event.payload;
      let failed = replaceWhere(
        t,
        (i) => i.status === "loading",
        (i) => ({ ...i, status: "error" }),
      );
      // The engine reports a failed turn only after it stored the message.
      failed = replaceWhere(
        failed,
        (i) => i.type === "user" && i.status === "sending",
        (i) => ({ ...i, status: "error", noAnswer: true }),
      );
      const now = ctx.now();
      const raw = String(payload.error ?? "");
      const content = turnErrorText(raw, payload.failure, ctx.provider, ctx.locale, ctx.model);
      const next = append(failed, {
        id: `system_${now}_${ctx.random()}`,
        type: "system",
        level: "error",
        content,
        ...(content !== raw && raw ? { detail: raw } : {}),
        status: "completed",
        createdAt: now,
      });
      return { ...next, busy: false };
    }
    case "interaction-cancelled":
      return { ...cancelled(t, ctx), busy: false };
  }
  return t;
}

// The transcript after the user's Stop took effect: assistant errors undone,
// running tools "Cancelled", one notice.
export function cancelled(t: Transcript, ctx: ReduceContext = defaultContext): Transcript {
  let next = replaceWhere(
    t,
    (i) => i.type === "assistant" && i.status === "error",
    (i) => ({ ...i, status: "completed" }),
  );
  next = replaceWhere(
    next,
    (i) => i.type === "tool_execution" && i.status === "loading",
    (i) => ({ ...(i as ToolItem), status: "error", cancelled: true }),
  );
  const now = ctx.now();
  return append(next, {
    id: `system_${now}_${ctx.random()}`,
    type: "system",
    level: "info",
    content: "User cancelled interaction",
    status: "completed",
    createdAt: now,
  });
}

// ----- stored items -----

function parseJson(text: string | null | undefined): unknown {
  if (text == null || text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Stored times without a zone are UTC.
export function parseStoredTime(text: string): number {
  if (!text) return 0;
  const hasZone = /([zZ]|[+-]\d\d:?\d\d)$/.test(text);
  const iso = text.includes("T") ? text : text.replace(" ", "T");
  const ms = Date.parse(hasZone ? iso : `${iso}Z`);
  return Number.isNaN(ms) ? 0 : ms;
}

export function fromStored(
  items: ChatMessageItem[],
  provider?: Provider,
  locale?: string,
  model?: LLMModel | null,
): Transcript {
  let t = emptyTranscript();
  const sorted = [...items].sort((a, b) => a.sequence - b.sequence);
  for (const s of sorted) {
    const base = { id: s.item_id, createdAt: parseStoredTime(s.created_at), round: s.round_number, status: "completed" as ItemStatus };
    switch (s.item_type) {
      case "user": {
        const ids = parseJson(s.file_resource_ids);
        const kept = keptFiles(s.metadata);
        t = append(t, {
          ...base,
          type: "user",
          content: s.content ?? "",
          fileResourceIds: Array.isArray(ids) ? ids.map(String) : [],
          ...(kept.length ? { keptFiles: kept } : {}),
        });
        break;
      }
      case "assistant":
        t = append(t, { ...base, type: "assistant", content: s.content ?? "", thoughts: s.thoughts });
        break;
      case "tool_execution":
        t = append(t, {
          ...base,
          type: "tool_execution",
          toolName: s.tool_name ?? "",
          toolUseId: s.tool_use_id ?? "",
          executionId: s.execution_id ?? s.item_id,
          parameters: parseJson(s.parameters),
          result: parseJson(s.result),
          error: s.error,
          facts: s.error ? storedFacts(s.metadata) : null,
          executionTimeMs: s.execution_time_ms,
          startedAt: base.createdAt,
          status: s.error ? "error" : "completed",
          cancelled: s.error === TOOL_CANCELLED_ERROR,
        });
        break;
      case "system": {
        const level = s.level ?? "info";
        const raw = s.content ?? "";
        const content = level === "error" ? turnErrorText(raw, storedFacts(s.metadata), provider, locale, model) : raw;
        t = append(t, { ...base, type: "system", level, content, ...(content !== raw && raw ? { detail: raw } : {}) });
        break;
      }
    }
  }
  // Messages no answer followed are marked as the live view marks them.
  t.order.forEach((id, at) => {
    if (t.byId[id].type === "user" && unanswered(turnAt(t, at))) t.byId[id] = markUnanswered(t.byId[id]);
  });
  return { ...t, dropped: 0 };
}

// Whether a live item and a stored one are the same item. Items the page
// appended from events carry names of the page's own making, while the store
// names them itself; such an item is known by what it is: a tool call by its
// execution id, a message by its text (and round), a notice by its text.
function sameItem(live: StreamItem, stored: StreamItem): boolean {
  switch (live.type) {
    case "tool_execution":
      return stored.type === "tool_execution" && stored.executionId === live.executionId;
    case "user":
      return stored.type === "user" && stored.content === live.content;
    case "assistant":
      return stored.type === "assistant" && stored.content === live.content && (stored.round ?? null) === (live.round ?? null);
    case "system":
      return stored.type === "system" && stored.content === live.content && stored.level === live.level;
  }
}

// The transcript loaded from the store, joined with what the view held
// before: a turn may still be running (or have ended) while the
// conversation was off screen, so some of its items are stored and some only
// live. Each stored item stands once; live items the store does not hold
// yet (a running tool, an answer not saved yet) follow in their order.
// A call that failed live whose stored facts the page has not read yet.
const awaitsFacts = (item: StreamItem) =>
  item.type === "tool_execution" && item.status === "error" && !item.cancelled && item.facts === undefined;

export const awaitingFacts = (t: Transcript | undefined) => !!t && t.order.some((id) => awaitsFacts(t.byId[id]));

// The facts the stored items keep, given to the calls that failed live
// (the completion event carries the native text only). A call not stored
// yet keeps waiting.
export function withStoredFacts(t: Transcript, items: ChatMessageItem[]): Transcript {
  let out = t;
  for (const s of items) {
    if (s.item_type !== "tool_execution" || !s.error || !s.execution_id) continue;
    const id = t.order.find((i) => awaitsFacts(t.byId[i]) && (t.byId[i] as ToolItem).executionId === s.execution_id);
    if (id !== undefined) out = replace(out, id, (i) => ({ ...(i as ToolItem), facts: storedFacts(s.metadata) }));
  }
  return out;
}

export function mergeLoaded(stored: Transcript, live: Transcript | undefined): Transcript {
  if (!live) return stored;
  const unpaired = new Set(stored.order);
  for (const id of live.order) unpaired.delete(id);
  let out: Transcript = { ...stored, busy: live.busy };
  for (const id of live.order) {
    if (stored.byId[id]) continue;
    const item = live.byId[id];
    const twin = stored.order.find((sid) => unpaired.has(sid) && sameItem(item, stored.byId[sid]));
    if (twin !== undefined) unpaired.delete(twin);
    else out = append(out, item);
  }
  return reviewLastMark(out, out.busy);
}

// ----- sending -----

const pad = (n: number) => String(n).padStart(2, "0");

export function utcStamp(ms: number): string {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}

// Earlier user and assistant items, in order; failed user items and empty
// assistant texts left out, and nothing of a turn that ended in an error
// notice: its message went again as a new turn (Retry), or the user moved
// on, and the model never saw the failed attempt end. `before`: the history
// stops at that item.
export function buildHistory(t: Transcript, before?: string): HistoryEntry[] {
  const out: HistoryEntry[] = [];
  const stop = before === undefined ? t.order.length : t.order.indexOf(before);
  const end = stop < 0 ? t.order.length : stop;
  let failed = false;
  for (let at = 0; at < end; at++) {
    const item = t.byId[t.order[at]];
    if (item.type === "user") {
      const turn = turnAt(t, at);
      const last = turn[turn.length - 1];
      failed = last?.type === "system" && last.level === "error";
      if (failed || item.status === "error") continue;
      out.push({ role: "user", content: `[${utcStamp(item.createdAt)}] - ${item.content}` });
    } else if (item.type === "assistant") {
      if (failed || !item.content.trim()) continue;
      out.push({ role: "assistant", content: item.content });
    }
  }
  return out;
}

// First 50 code points, "..." when the message is longer.
export function titleFor(content: string): string {
  const points = Array.from(content);
  return points.length > 50 ? points.slice(0, 50).join("") + "..." : content;
}

export function shouldRetitle(title: string | null | undefined, itemCount: number): boolean {
  return title === "New Chat" && itemCount <= 2;
}
