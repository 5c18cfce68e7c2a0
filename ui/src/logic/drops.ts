// Files dragged onto the window from outside. The native side emits the
// drag events to the main page; they are subscribed once, at the first drop
// target, and the dropped paths go to whichever screen shows: the chat
// input attaches them, the resources screen adds them.
import { on } from "../api/events";
import type { DragDropPayload } from "../api/types";
import { createStore } from "../stores/createStore";

export const dropState = createStore<{ over: boolean }>({ over: false });

export const CHAT_DROP_EVENT = "tandemix:chat-drop";
export const RESOURCE_DROP_EVENT = "tandemix:resource-drop";

// Only text paths without NUL travel on; anything else in the list is dropped.
export function droppedPaths(payload: Partial<DragDropPayload> | null | undefined): string[] {
  const paths: unknown = payload?.paths;
  if (!Array.isArray(paths)) return [];
  return paths.filter((p): p is string => typeof p === "string" && p.length > 0 && !p.includes("\0"));
}

let subscribed: Promise<void> | null = null;

export function subscribeDrops(target: () => string): Promise<void> {
  if (subscribed) return subscribed;
  const where = { kind: "WebviewWindow", label: "main" } as const;
  subscribed = Promise.all([
    on("tandemix://drag-enter", () => dropState.set({ over: true }), where),
    on("tandemix://drag-over", () => !dropState.get().over && dropState.set({ over: true }), where),
    on("tandemix://drag-leave", () => dropState.set({ over: false }), where),
    on(
      "tandemix://drag-drop",
      (payload) => {
        dropState.set({ over: false });
        const paths = droppedPaths(payload);
        if (!paths.length) return;
        const name = target() === "resources" ? RESOURCE_DROP_EVENT : CHAT_DROP_EVENT;
        window.dispatchEvent(new CustomEvent(name, { detail: paths }));
      },
      where,
    ),
  ]).then(
    () => undefined,
    (error) => {
      subscribed = null;
      console.error("Failed to setup global drag drop listener:", error);
    },
  );
  return subscribed;
}
