// A code block: plain text at once (same metrics as the highlighted form),
// tokens as React spans when the grammar has loaded.
import { Check, Copy } from "lucide-react";
import { useEffect, useState } from "react";
import { highlight, type Token } from "../render/highlight";

function useScheme(): "light" | "dark" {
  const query = typeof window !== "undefined" ? window.matchMedia?.("(prefers-color-scheme: dark)") : undefined;
  const [dark, setDark] = useState(Boolean(query?.matches));
  useEffect(() => {
    if (!query) return;
    const on = () => setDark(query.matches);
    query.addEventListener("change", on);
    return () => query.removeEventListener("change", on);
  }, [query]);
  return dark ? "dark" : "light";
}

export function CodeBlock({ code, lang, bare }: { code: string; lang: string; bare?: boolean }) {
  const scheme = useScheme();
  const [lines, setLines] = useState<Token[][] | null>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    let live = true;
    setLines(null);
    highlight(code, lang, scheme).then(
      (l) => live && setLines(l),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [code, lang, scheme]);
  const body = (
    <pre>
      <code>
        {lines
          ? lines.map((line, i) => (
              <span key={i}>
                {line.map((t, j) => (
                  <span key={j} style={{ color: t.color, fontStyle: t.fontStyle && t.fontStyle & 1 ? "italic" : undefined }}>
                    {t.content}
                  </span>
                ))}
                {i < lines.length - 1 ? "\n" : ""}
              </span>
            ))
          : code}
      </code>
    </pre>
  );
  if (bare) return <div className="codeblock">{body}</div>;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(code);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      // clipboard refused
    }
  };
  return (
    <div className="codeblock">
      <div className="codeblock-head">
        <span>{lang || "text"}</span>
        <button className="icon-btn" style={{ width: 28, height: 28 }} aria-label="Copy code" onClick={() => void copy()}>
          {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
        </button>
      </div>
      {body}
    </div>
  );
}
