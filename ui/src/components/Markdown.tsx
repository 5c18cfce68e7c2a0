// Markdown of answers and previewed files. Until the renderer's chunk is
// there (see render/loadMarkdown) the text shows as it was written.
import { lazy, Suspense } from "react";
import { loadMarkdownView } from "../render/loadMarkdown";

const MarkdownView = lazy(loadMarkdownView);

export function Markdown({ text }: { text: string }) {
  return (
    <Suspense fallback={<div className="prose plain-text">{text}</div>}>
      <MarkdownView text={text} />
    </Suspense>
  );
}
