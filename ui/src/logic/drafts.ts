// What the user has typed and attached but not sent, one draft per
// conversation. Drafts live outside the chat view, so leaving for another
// screen or desk keeps them, and in the page's local storage, which the
// web view keeps in the application's data folder: a reload or a restart
// finds them again.
import { drafts } from "../stores";
import type { Attachment } from "./conversations";

export const DRAFTS_KEY = "quillmar-tandemix-drafts";
// Drafts kept at most; past it the oldest go. Each write stores all of them.
export const MAX_DRAFTS = 200;

export interface Draft {
  text: string;
  attachments: Attachment[];
  // When the draft last changed (ms): the oldest go first past MAX_DRAFTS.
  at: number;
}

// By conversation id.
export type Drafts = Record<string, Draft>;

export const EMPTY_DRAFT: Draft = { text: "", attachments: [], at: 0 };

export const isEmptyDraft = (d: Pick<Draft, "text" | "attachments">) => d.text === "" && d.attachments.length === 0;

// `all` with the conversation's draft replaced; an empty draft is removed.
export function withDraft(all: Drafts, conversationId: number, draft: Draft): Drafts {
  const key = String(conversationId);
  const { [key]: previous, ...rest } = all;
  if (isEmptyDraft(draft)) return previous ? rest : all;
  const out: Drafts = { ...rest, [key]: draft };
  const keys = Object.keys(out);
  if (keys.length <= MAX_DRAFTS) return out;
  keys.sort((a, b) => out[a].at - out[b].at);
  for (const old of keys.slice(0, keys.length - MAX_DRAFTS)) delete out[old];
  return out;
}

function attachmentOf(value: unknown): Attachment | null {
  const a = value as Partial<Attachment> | null;
  if (!a || typeof a.id !== "string" || !a.id) return null;
  return {
    id: a.id,
    name: typeof a.name === "string" ? a.name : a.id,
    path: typeof a.path === "string" ? a.path : "",
    size: typeof a.size === "number" ? a.size : null,
  };
}

// The stored drafts; anything malformed is left out (the text is the
// page's own, but the storage outlives versions of the page).
export function parseDrafts(text: string | null | undefined): Drafts {
  if (!text) return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return {};
  let out: Drafts = {};
  for (const [key, entry] of Object.entries(value as Record<string, unknown>)) {
    const id = Number(key);
    const d = entry as Partial<Draft> | null;
    if (!Number.isSafeInteger(id) || !d || typeof d !== "object" || typeof d.text !== "string") continue;
    const attachments = Array.isArray(d.attachments) ? d.attachments.map(attachmentOf).filter((a): a is Attachment => a !== null) : [];
    out = withDraft(out, id, { text: d.text, attachments, at: typeof d.at === "number" ? d.at : 0 });
  }
  return out;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// Loads the stored drafts into the store (at start-up).
export function restoreDrafts(): void {
  drafts.set(parseDrafts(storage()?.getItem(DRAFTS_KEY)));
}

export function draftOf(all: Drafts, conversationId: number | null): Draft {
  return (conversationId != null && all[String(conversationId)]) || EMPTY_DRAFT;
}

function save(next: Drafts): void {
  drafts.set(next);
  try {
    storage()?.setItem(DRAFTS_KEY, JSON.stringify(next));
  } catch (error) {
    // A full storage keeps the draft for this run only.
    console.error("Failed to store drafts:", error);
  }
}

// Changes one conversation's draft (text, attachments or both).
export function updateDraft(conversationId: number, change: (d: Draft) => Pick<Draft, "text" | "attachments">): void {
  const all = drafts.get();
  const next = change(draftOf(all, conversationId));
  save(withDraft(all, conversationId, { ...next, at: Date.now() }));
}

export function clearDraft(conversationId: number): void {
  const all = drafts.get();
  if (all[String(conversationId)]) save(withDraft(all, conversationId, EMPTY_DRAFT));
}
