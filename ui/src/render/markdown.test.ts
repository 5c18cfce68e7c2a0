// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { renderMarkdown, renderSlice, sanitize, sliceMarkdown } from "./markdown";

const html = (md: string) =>
  renderMarkdown(md)
    .filter((s) => s.kind === "html")
    .map((s) => (s.kind === "html" ? s.html : ""))
    .join("");

describe("markdown", () => {
  it("splits top-level code blocks out for highlighting", () => {
    const segs = renderMarkdown("Intro\n\n```ts title\nconst a = 1;\n```\n\nOutro");
    expect(segs.map((s) => s.kind)).toEqual(["html", "code", "html"]);
    expect(segs[1]).toEqual({ kind: "code", lang: "ts", code: "const a = 1;" });
  });

  it("renders GFM tables and lists", () => {
    const out = html("| a | b |\n|---|---|\n| 1 | 2 |\n\n- one\n- [x] two");
    expect(out).toContain("<table>");
    expect(out).toContain("<li>one</li>");
  });

  // The delimiter row sets each column's alignment; the cells keep it
  // through the sanitiser (tableAlign.test.ts: the page's rules apply it).
  it("keeps a table's column alignment on its cells, and nowhere else", () => {
    const out = html("| left | centre | right | none |\n|:---|:---:|---:|---|\n| a | b | 1,234 | c |");
    expect(out.match(/<t[hd](?:\s[^>]*)?>/g)).toEqual([
      '<th align="left">', '<th align="center">', '<th align="right">', "<th>",
      '<td align="left">', '<td align="center">', '<td align="right">', "<td>",
    ]);
    expect(sanitize('<p align="right">x</p><table><tr><td align="javascript:x">y</td></tr></table>')).not.toContain("align");
  });

  it.each([
    ["raw script", "<script>alert(1)</script>", ["<script"], "&lt;script&gt;"],
    ["inline handler", '<img src=x onerror="alert(1)">', ["<img", 'onerror="'], "&lt;img"],
    ["javascript link", "[click](javascript:alert(1))", ["javascript:"], "click"],
    ["data link", "[d](data:text/html;base64,xx)", ["data:"], "d"],
    ["remote image", "![logo](https://evil.test/x.png)", ["<img"], 'href="https://evil.test/x.png"'],
    ["iframe", "<iframe src=https://x.test></iframe>", ["<iframe"], "&lt;iframe"],
  ])("%s is neutralised", (_name, md, absent, present) => {
    const out = html(md);
    for (const a of absent) expect(out).not.toContain(a);
    expect(out).toContain(present);
  });

  it("opens safe links outside, without an opener", () => {
    const out = html("[site](https://example.test) and <mailto:a@b.test>");
    expect(out).toContain('href="https://example.test"');
    expect(out).toContain('target="_blank"');
    expect(out).toContain('rel="noopener noreferrer"');
    expect(out).toContain('href="mailto:a@b.test"');
  });
});

describe("long markdown in slices", () => {
  const paragraphs = (n: number) => Array.from({ length: n }, (_, i) => `Paragraph ${i + 1} with **bold** text and a [link][ref].`).join("\n\n");
  const long = `${paragraphs(30)}\n\n\`\`\`ts\nconst a = 1;\n\`\`\`\n\n- one\n- two\n\n${paragraphs(30)}\n\n[ref]: https://example.test`;

  it.each([
    ["a short answer", "Just **one** line.", 100, 1, "<strong>one</strong>"],
    ["sixty paragraphs, a code block, a list and a reference link", long, 400, 5, 'href="https://example.test"'],
  ])("%s: slices join to the whole text and render as the whole does", (_name, md, budget, atLeast, fragment) => {
    const slices = sliceMarkdown(md, budget);
    expect(slices.length).toBeGreaterThanOrEqual(atLeast);
    expect(slices.map((s) => s.raw).join("")).toBe(md);
    // Block by block the same output: code blocks stay whole, links resolve
    // in every slice.
    const joined = slices.flatMap(renderSlice);
    const norm = (segs: ReturnType<typeof renderMarkdown>) =>
      segs.map((s) => (s.kind === "code" ? `code:${s.lang}:${s.code}` : s.html)).join("").replace(/\s+/g, " ");
    expect(norm(joined)).toBe(norm(renderMarkdown(md)));
    expect(norm(joined)).toContain(fragment);
  });

  it("keeps slices within the budget unless one block alone is larger", () => {
    const big = "x".repeat(900);
    const slices = sliceMarkdown(`${paragraphs(20)}\n\n${big}\n\n${paragraphs(5)}`, 300);
    for (const s of slices) expect(s.raw.length <= 300 || s.tokens.length === 1).toBe(true);
    expect(slices.some((s) => s.raw.includes(big))).toBe(true);
  });
});
