// The page's only way to the native side.
//
// Calls: `window.webkit.messageHandlers.tandemix.postMessage({cmd, args})`
// answers an envelope `{ok: true, value}` or `{ok: false, error}`; invoke()
// resolves with the value or rejects with the error text as it stands (the
// interface classifies rejection texts, so they are never wrapped).
//
// Events: the native side calls `window.__TANDEMIX_BRIDGE__.deliver(name,
// payloadJson)` in pages that announced readiness ("bridge:ready"); the page
// keeps the listener registry.

export type Envelope = { ok: true; value: unknown } | { ok: false; error: string };
export type BridgeEvent<T> = { event: string; payload: T };
export type EventCallback<T> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface BridgeReceiver {
  deliver(name: string, payloadJson: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __TANDEMIX_BRIDGE__?: BridgeReceiver;
  }
}

const HANDLER_NAME = "tandemix";
const READY_COMMAND = "bridge:ready";

function handler(): MessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.[HANDLER_NAME];
}

// Turns a native reply into the value, or throws the error text.
export function settle<T>(reply: unknown): T {
  const envelope = (typeof reply === "string" ? JSON.parse(reply) : reply) as Envelope | null;
  if (!envelope || typeof envelope !== "object" || typeof envelope.ok !== "boolean") {
    throw "Invalid reply from the native side";
  }
  if (envelope.ok) return envelope.value as T;
  throw envelope.error;
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  if (!h) throw "The native bridge is not available";
  return settle<T>(await h.postMessage({ cmd, args }));
}

// ----- events -----

const listeners = new Map<string, Set<EventCallback<unknown>>>();

export function dispatchEvent(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const callback of [...set]) {
    try {
      callback({ event: name, payload });
    } catch (error) {
      console.error(`listener of ${name} failed`, error);
    }
  }
}

export function unlisten<T>(event: string, callback: EventCallback<T>): void {
  const set = listeners.get(event);
  set?.delete(callback as EventCallback<unknown>);
  if (set && set.size === 0) listeners.delete(event);
}

export async function listen<T>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(callback as EventCallback<unknown>);
  return () => unlisten(event, callback);
}

// Installs the receiver and tells the native side that events may come.
export function announceReady(): Promise<void> {
  if (typeof window === "undefined") return Promise.resolve();
  if (!window.__TANDEMIX_BRIDGE__) {
    Object.defineProperty(window, "__TANDEMIX_BRIDGE__", {
      value: Object.freeze({
        deliver(name: string, payloadJson: string) {
          dispatchEvent(name, JSON.parse(payloadJson));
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
