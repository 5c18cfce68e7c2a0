// The page's code loaded on demand (a popup's renderers, the Markdown view)
// comes through here. Under automation an end-to-end test may hold these
// loads, to press keys while a popup's code is still on its way as it is on
// a slow machine; `loading` counts the loads not yet arrived.
import type { TestHook } from "../bridge";

export interface ChunkHold {
  held: Promise<unknown> | null;
  loading: number;
}

declare module "../bridge" {
  interface TestHook {
    chunks?: ChunkHold;
  }
}

const hook = (): TestHook | undefined => (typeof window === "undefined" ? undefined : window.__tandemixTest);

export function loadChunk<T>(load: () => Promise<T>): Promise<T> {
  const chunks = hook()?.chunks;
  if (!chunks) return load();
  chunks.loading += 1;
  return Promise.resolve(chunks.held)
    .then(load)
    .finally(() => {
      chunks.loading -= 1;
    });
}
