// Markdown as the transcript and the file preview show it: sanitised HTML,
// with code blocks as CodeBlock (highlighted once their grammar loads).
// Loaded on first use through Markdown.tsx: the Markdown and sanitiser
// libraries stay out of the first screen's script.
import { useMemo } from "react";
import { renderMarkdown } from "../render/markdown";
import { CodeBlock } from "./CodeBlock";

export default function MarkdownView({ text }: { text: string }) {
  const segments = useMemo(() => renderMarkdown(text), [text]);
  return (
    <div className="prose">
      {segments.map((s, i) =>
        s.kind === "code" ? (
          <CodeBlock key={i} code={s.code} lang={s.lang} />
        ) : (
          <div key={i} className="html" dangerouslySetInnerHTML={{ __html: s.html }} />
        ),
      )}
    </div>
  );
}
