// The page's only way to subscribe to native events: each listener is typed
// by the `Events` table of api/types.ts, which the native side's event names
// and records are compared with.
import { listen, type EventTarget, type UnlistenFn } from "../bridge";
import type { Events } from "./types";

export type EventName = keyof Events;

export function on<K extends EventName>(
  name: K,
  handler: (payload: Events[K]) => void,
  target?: EventTarget,
): Promise<UnlistenFn> {
  return listen<Events[K]>(name, (event) => handler(event.payload), target);
}
