// The file preview opened from anywhere in the window (chat chips, the
// context panel, Help Desk documents), loaded on first use.
import { lazy, Suspense } from "react";
import { loadChunk } from "../render/chunks";
import { ui } from "../stores";
import { useStore } from "../stores/createStore";

const Preview = lazy(() => loadChunk(() => import("./Preview")).then((m) => ({ default: m.Preview })));

export function PreviewHost() {
  const target = useStore(ui, (s) => s.preview);
  if (!target) return null;
  return (
    <Suspense fallback={null}>
      <Preview target={target} onClose={() => ui.set((s) => ({ ...s, preview: null }))} />
    </Suspense>
  );
}
