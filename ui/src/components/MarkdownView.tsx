// Markdown as the transcript and the file preview show it: sanitised HTML,
// with code blocks as CodeBlock (highlighted once their grammar loads).
// Loaded on first use through Markdown.tsx: the Markdown and sanitiser
// libraries stay out of the first screen's script.
import { memo, useEffect, useMemo, useState } from "react";
import { renderSlice, sliceMarkdown, type Slice } from "../render/markdown";
import { CodeBlock } from "./CodeBlock";

export default function MarkdownView({ text }: { text: string }) {
  const slices = useMemo(() => sliceMarkdown(text), [text]);
  // Slices render one per task: a long text never holds the window up, and
  // the part not rendered yet shows as written meanwhile.
  const [progress, setProgress] = useState({ of: slices, shown: 1 });
  const shown = progress.of === slices ? progress.shown : 1;
  useEffect(() => {
    if (shown >= slices.length) return;
    const timer = setTimeout(() => setProgress({ of: slices, shown: shown + 1 }), 0);
    return () => clearTimeout(timer);
  }, [slices, shown]);
  return (
    <div className="prose">
      {slices.map((slice, i) =>
        i < shown ? (
          <RenderedSlice key={i} slice={slice} />
        ) : (
          <div key={i} className="plain-text" data-pending>
            {slice.raw}
          </div>
        ),
      )}
    </div>
  );
}

const RenderedSlice = memo(function RenderedSlice({ slice }: { slice: Slice }) {
  const segments = useMemo(() => renderSlice(slice), [slice]);
  return (
    <>
      {segments.map((s, i) =>
        s.kind === "code" ? (
          <CodeBlock key={i} code={s.code} lang={s.lang} />
        ) : (
          <div key={i} className="html" dangerouslySetInnerHTML={{ __html: s.html }} />
        ),
      )}
    </>
  );
});
