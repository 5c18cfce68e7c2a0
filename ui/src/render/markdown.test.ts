// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./markdown";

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
