// The file preview opened from anywhere in the window (chat chips, the
// context panel, Help Desk documents). Not a lazy chunk: a dialog answers
// Esc from its first frame, and a chunk still loading on the first open
// would take no key. What it shows a file with and is large (the PDF
// renderer, the Markdown view) loads inside it, the dialog already open.
import { ui } from "../stores";
import { useStore } from "../stores/createStore";
import { Preview } from "./Preview";

export function PreviewHost() {
  const target = useStore(ui, (s) => s.preview);
  if (!target) return null;
  return <Preview target={target} onClose={() => ui.set((s) => ({ ...s, preview: null }))} />;
}
