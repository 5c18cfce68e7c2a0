// Code highlighting on demand, in a worker of its own: creating the
// highlighter, converting a grammar's patterns and tokenising took the page's
// thread for a second or more at the first block of a language (several on a
// busy machine), during which the window neither scrolled nor took a key.
// The block shows plain until its tokens come; a block the worker cannot
// highlight (no worker, a failure) stays plain.
import { grammarFor, MAX_HIGHLIGHT_LINES, type GrammarName, type Scheme, type Token } from "./languages";

export type { Token } from "./languages";

export interface HighlightRequest {
  id: number;
  code: string;
  grammar: GrammarName;
  scheme: Scheme;
}
export interface HighlightAnswer {
  id: number;
  lines: Token[][] | null;
}

type Pending = Map<number, (lines: Token[][] | null) => void>;

let worker: Worker | null = null;
// Set once the worker failed to start or broke: blocks stay plain.
let broken = false;
let nextId = 1;
const pending: Pending = new Map();

function settleAll(): void {
  for (const resolve of pending.values()) resolve(null);
  pending.clear();
}

function ensureWorker(): Worker | null {
  if (worker || broken) return worker;
  if (typeof Worker === "undefined") {
    broken = true;
    return null;
  }
  try {
    worker = new Worker(new URL("./highlight.worker.ts", import.meta.url), { type: "module" });
  } catch (error) {
    console.error("The highlighting worker could not start:", error);
    broken = true;
    return null;
  }
  worker.onmessage = (event: MessageEvent<HighlightAnswer>) => {
    const resolve = pending.get(event.data.id);
    pending.delete(event.data.id);
    resolve?.(event.data.lines);
  };
  worker.onerror = (event) => {
    console.error("The highlighting worker failed:", event.message);
    worker?.terminate();
    worker = null;
    broken = true;
    settleAll();
  };
  return worker;
}

// Lines of tokens, or null when the block stays plain (a language we do not
// highlight, too long, or no worker to do it).
export function highlight(code: string, lang: string, scheme: Scheme): Promise<Token[][] | null> {
  const grammar = grammarFor(lang);
  if (!grammar || code.split("\n").length > MAX_HIGHLIGHT_LINES) return Promise.resolve(null);
  const target = ensureWorker();
  if (!target) return Promise.resolve(null);
  const id = nextId++;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    const request: HighlightRequest = { id, code, grammar, scheme };
    target.postMessage(request);
  });
}

// Tests: forget the worker.
export function resetHighlighter(): void {
  worker?.terminate();
  worker = null;
  broken = false;
  settleAll();
}
