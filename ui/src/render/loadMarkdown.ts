// The Markdown view (marked, DOMPurify) is a chunk of its own, kept out of
// the first screen's script. It is fetched once "main" is shown, or at the
// first Markdown on screen if that comes sooner; the module loader fetches
// it only once.
export const loadMarkdownView = () => import("../components/MarkdownView");

export function preloadMarkdownView(): void {
  setTimeout(() => void loadMarkdownView().catch(() => {}), 0);
}
