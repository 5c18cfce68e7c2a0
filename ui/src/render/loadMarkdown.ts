// The Markdown view (marked, DOMPurify) is a chunk of its own, kept out of
// the first screen's script. It is fetched after the first frame drawn once
// "main" is shown (the view start-up opens has no Markdown), or at the first
// Markdown on screen if that comes sooner; the module loader fetches it only
// once.
import { loadChunk } from "./chunks";
import { afterNextFrame } from "./frame";

export const loadMarkdownView = () => loadChunk(() => import("../components/MarkdownView"));

export function preloadMarkdownView(): void {
  // Only a head start: the first Markdown item loads the chunk again and its
  // boundary shows a failure then.
  void afterNextFrame().then(() => loadMarkdownView().catch(() => undefined));
}
