// The page's only way to the native side.
//
// Calls: `window.webkit.messageHandlers.tandemix.postMessage({cmd, args})`
// answers an envelope `{ok: true, value}` or `{ok: false, error, failure?}`;
// invoke() resolves with the value or rejects with the error text as it
// stands (the interface classifies rejection texts, so they are never
// wrapped). A rejection that came with the failure's facts (`failure`: a
// model vendor's call, an HTTP status, a peer that could not be reached, a
// reason) rejects with a NativeRejection instead, holding the same text.
//
// Events: the native side pushes every event into every page that announced
// readiness ("bridge:ready") by calling `window.__TANDEMIX_BRIDGE__.deliver`;
// the page keeps the listener registry, so subscribing and unsubscribing are
// page-local and cannot fail once the page is up.
//
// Tests swap the transport (setTransport) for a fake that records calls and
// answers, rejects or emits on demand.

import type { ChannelMessage, FailureFacts } from "../api/wire";

// The native side leaves `failure` out when the error carries no facts.
export type Rejection = { ok: false; error: string; failure?: FailureFacts };
export type Envelope = { ok: true; value: unknown } | Rejection;

// A rejection's text and the failure's facts the native side handed with
// it. Its message, and its text form, are the text as sent, so whatever
// reads a rejection as text reads the same as without facts.
export class NativeRejection extends Error {
  readonly reason: string;
  readonly failure: FailureFacts;

  constructor(reason: string, failure: FailureFacts) {
    super(reason);
    this.name = "NativeRejection";
    this.reason = reason;
    this.failure = failure;
  }

  override toString(): string {
    return this.reason;
  }
}
export type BridgeEvent<T> = { event: string; id: number; payload: T };
export type EventCallback<T> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;
export type EventTarget =
  | { kind: "Any" }
  | { kind: "WebviewWindow"; label: string };

export type Transport = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface BridgeReceiver {
  deliver(name: string, payloadJson: string): void;
}

// What the automation mode exposes to the end-to-end tests: the events that
// arrived, the commands the page sent and named marks of progress; and the
// page's own invoke(), so the benchmarks time calls the way the page makes
// them.
export interface TestHook {
  events: string[];
  commands: string[];
  marks: Record<string, number>;
  invoke?: typeof invoke;
  // Automation only: a command named here is answered with this rejection
  // text instead of reaching the native side, as a native failure would be
  // (for the screens' failure displays).
  rejections?: Record<string, string>;
  // Whether a control is still to take focus once it shows (focus.ts).
  focusPending?: boolean;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __TANDEMIX_BRIDGE__?: BridgeReceiver;
    __tandemixTest?: TestHook;
  }
}

const HANDLER_NAME = "tandemix";
const READY_COMMAND = "bridge:ready";
const CHANNEL_EVENT = "bridge:channel";

function nativeHandler(): MessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.[HANDLER_NAME];
}

// Turns a native reply into the value, or throws the error text (a
// NativeRejection when the envelope holds the failure's facts).
export function settle<T>(reply: unknown): T {
  const envelope = (typeof reply === "string" ? JSON.parse(reply) : reply) as Envelope | null;
  if (!envelope || typeof envelope !== "object" || typeof envelope.ok !== "boolean") {
    throw "Invalid reply from the native side";
  }
  if (envelope.ok) return envelope.value as T;
  const failure = envelope.failure;
  if (failure && typeof failure === "object") throw new NativeRejection(envelope.error, failure);
  throw envelope.error;
}

// The message handler copies what it is given by the structured-clone
// rules, which neither call toJSON nor take functions (a Channel holds its
// callback), and the native side reads the copy as JSON anyway: the page
// sends the JSON form of the arguments.
export function wireArgs(args: Record<string, unknown>): Record<string, unknown> {
  return JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
}

// Deeper than this, a value is taken through its JSON form (which also
// refuses cycles with JSON's own error).
const PLAIN_DEPTH = 64;

// True for plain data (strings, numbers, booleans, null, undefined, plain
// objects and arrays of them): the post's own copy of such a value reads
// as JSON exactly as its JSON form does, so it needs no copy of ours.
export function isPlainData(value: unknown, depth = 0): boolean {
  if (value === null) return true;
  switch (typeof value) {
    case "string":
    case "number":
    case "boolean":
    case "undefined":
      return true;
    case "object":
      break;
    default:
      return false;
  }
  if (depth >= PLAIN_DEPTH) return false;
  const proto = Object.getPrototypeOf(value) as unknown;
  if (Array.isArray(value)) {
    if (proto !== Array.prototype) return false;
    for (const item of value) if (!isPlainData(item, depth + 1)) return false;
    return true;
  }
  if (proto !== Object.prototype && proto !== null) return false;
  for (const key in value) {
    if (!Object.hasOwn(value, key)) continue;
    if (!isPlainData((value as Record<string, unknown>)[key], depth + 1)) return false;
  }
  return true;
}

const nativeTransport: Transport = async (cmd, args) => {
  const h = nativeHandler();
  if (!h) throw "The native bridge is not available";
  // The post copies the message as it is sent, so the caller may change its
  // arguments afterwards either way.
  return settle(await h.postMessage({ cmd, args: isPlainData(args) ? args : wireArgs(args) }));
};

let transport: Transport = nativeTransport;

export function setTransport(next: Transport | null): void {
  transport = next ?? nativeTransport;
}

function testHook(): TestHook | undefined {
  return typeof window === "undefined" ? undefined : window.__tandemixTest;
}

export function mark(name: string): void {
  const hook = testHook();
  if (hook) hook.marks[name] = (hook.marks[name] ?? 0) + 1;
}

// Rejections carry the native text, with its facts when it came with any;
// anything else thrown on the way (a missing bridge, a bad reply) is
// turned into text too.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const hook = testHook();
  hook?.commands.push(cmd);
  const forced = hook?.rejections?.[cmd];
  if (forced !== undefined) throw forced;
  try {
    return (await transport(cmd, args)) as T;
  } catch (reason) {
    if (typeof reason === "string" || reason instanceof NativeRejection) throw reason;
    throw reason instanceof Error ? reason.message : String(reason);
  }
}

// ----- events -----

type Entry = { id: number; callback: EventCallback<unknown>; target: EventTarget };
const listeners = new Map<string, Entry[]>();
let nextListenerId = 1;

export function dispatchEvent(name: string, payload: unknown): void {
  testHook()?.events.push(name);
  // Progress of a long native call arrives as this event; it belongs to the
  // channel it names, not to listeners.
  if (name === CHANNEL_EVENT) {
    const p = payload as Partial<ChannelMessage> | null;
    if (p && typeof p.id === "number") Channel.deliver(p.id, p.message);
    return;
  }
  const entries = listeners.get(name);
  if (!entries) return;
  for (const entry of [...entries]) {
    try {
      entry.callback({ event: name, id: entry.id, payload });
    } catch (error) {
      console.error(`listener of ${name} failed`, error);
    }
  }
}

export function unlisten(event: string, eventId: number): void {
  const entries = listeners.get(event);
  if (!entries) return;
  const kept = entries.filter((e) => e.id !== eventId);
  if (kept.length) listeners.set(event, kept);
  else listeners.delete(event);
}

export async function listen<T>(
  event: string,
  callback: EventCallback<T>,
  target: EventTarget = { kind: "Any" },
): Promise<UnlistenFn> {
  const id = nextListenerId++;
  const entries = listeners.get(event) ?? [];
  entries.push({ id, callback: callback as EventCallback<unknown>, target });
  listeners.set(event, entries);
  return () => unlisten(event, id);
}

export function listenerCount(event: string): number {
  return listeners.get(event)?.length ?? 0;
}

// ----- progress channels -----

// A page-side callback that a long native call reports progress to, in
// order. The native side addresses it by `id`.
export class Channel<T> {
  static #next = 1;
  static readonly #open = new Map<number, Channel<unknown>>();
  readonly id = Channel.#next++;
  onmessage: (message: T) => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
    Channel.#open.set(this.id, this as Channel<unknown>);
  }

  close(): void {
    Channel.#open.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }

  static deliver(id: number, message: unknown): boolean {
    const channel = Channel.#open.get(id);
    if (!channel) return false;
    channel.onmessage(message);
    return true;
  }
}

// Installs the receiver and tells the native side that events may come.
export function announceReady(): Promise<void> {
  if (typeof window === "undefined") return Promise.resolve();
  if (navigator.webdriver && !window.__tandemixTest) {
    window.__tandemixTest = { events: [], commands: [], marks: {}, invoke };
  }
  if (!window.__TANDEMIX_BRIDGE__) {
    Object.defineProperty(window, "__TANDEMIX_BRIDGE__", {
      value: Object.freeze({
        deliver(name: string, payloadJson: string) {
          dispatchEvent(name, JSON.parse(payloadJson));
        },
        channel(id: number, messageJson: string) {
          Channel.deliver(id, JSON.parse(messageJson));
        },
      }),
      writable: false,
      configurable: false,
    });
  }
  return invoke<null>(READY_COMMAND).then(
    () => undefined,
    (error) => console.error("bridge handshake failed", error),
  );
}
