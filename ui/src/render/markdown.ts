// Markdown of assistant messages: marked (GFM) lexes; top-level code blocks
// are rendered by <CodeBlock>, everything else becomes HTML that DOMPurify
// cleans. Raw HTML in the text is shown as text, images become links, and
// only http, https and mailto addresses survive.
import DOMPurify from "dompurify";
import { Marked, type Token, type Tokens } from "marked";

export type Segment = { kind: "html"; html: string } | { kind: "code"; lang: string; code: string };

const escapeHtml = (s: string) =>
  s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const SAFE_URI = /^(?:https?:|mailto:)/i;

const marked = new Marked({
  gfm: true,
  renderer: {
    html({ text }: Tokens.HTML | Tokens.Tag) {
      return escapeHtml(text);
    },
    image({ href, text }: Tokens.Image) {
      if (!SAFE_URI.test(href ?? "")) return escapeHtml(text || href || "");
      return `<a href="${escapeHtml(href)}">${escapeHtml(text || href)}</a>`;
    },
  },
});

const ALIGNS = new Set(["left", "center", "right"]);

let hooked = false;
function purifier() {
  if (!hooked) {
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      // A table column's alignment (GFM's delimiter row), on its cells only.
      const align = node.getAttribute("align");
      if (align !== null && !((node.tagName === "TH" || node.tagName === "TD") && ALIGNS.has(align))) node.removeAttribute("align");
      if (node.tagName === "A") {
        const href = node.getAttribute("href") ?? "";
        if (!SAFE_URI.test(href)) node.removeAttribute("href");
        else {
          node.setAttribute("target", "_blank");
          node.setAttribute("rel", "noopener noreferrer");
        }
      }
    });
    hooked = true;
  }
  return DOMPurify;
}

export function sanitize(html: string): string {
  return purifier().sanitize(html, {
    FORBID_TAGS: ["style", "iframe", "object", "embed", "form", "input", "button", "img", "svg", "math", "video", "audio", "script"],
    FORBID_ATTR: ["style"],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
    ADD_ATTR: ["target", "align"],
    // Not an address: not held to the address rule (the hook bounds it).
    ADD_URI_SAFE_ATTR: ["align"],
  });
}

// A long answer is rendered a slice at a time, the first at once and the
// others in later tasks, so the window keeps answering while it fills in.
// A slice is whole top-level blocks of about this much source text.
export const SLICE_CHARS = 2000;

export interface Slice {
  tokens: Token[];
  links: Tokens.Generic["links"];
  // The slice's source, shown as written until the slice is rendered.
  raw: string;
}

export function sliceMarkdown(text: string, budget = SLICE_CHARS): Slice[] {
  const tokens = marked.lexer(text);
  const out: Slice[] = [];
  let current: Slice | null = null;
  for (const token of tokens) {
    if (!current || (current.raw.length > 0 && current.raw.length + token.raw.length > budget)) {
      current = { tokens: [], links: tokens.links, raw: "" };
      out.push(current);
    }
    current.tokens.push(token);
    current.raw += token.raw;
  }
  return out;
}

export function renderSlice(slice: Slice): Segment[] {
  const out: Segment[] = [];
  let pending: Token[] = [];
  const flushHtml = () => {
    if (!pending.length) return;
    const list = Object.assign(pending, { links: slice.links });
    out.push({ kind: "html", html: sanitize(marked.parser(list as never)) });
    pending = [];
  };
  for (const token of slice.tokens) {
    if (token.type === "code") {
      flushHtml();
      out.push({ kind: "code", lang: (token as Tokens.Code).lang?.split(/\s/)[0] ?? "", code: (token as Tokens.Code).text });
    } else {
      pending.push(token);
    }
  }
  flushHtml();
  return out;
}

export function renderMarkdown(text: string): Segment[] {
  return sliceMarkdown(text, Infinity).flatMap(renderSlice);
}
