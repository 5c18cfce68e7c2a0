import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { markContent, pageBackgrounds, parseMark, SPLASH_COLOURS, SPLASH_MARK, splashPage } from "./mark";

const read = (file: string) => readFileSync(new URL(file, import.meta.url), "utf8");
const svg = read("../public/quillmar-logo.svg");
const tokens = read("./styles/tokens.css");
const template = read("../splashscreen.html");

describe("the product mark", () => {
  it("is ten filled triangles", () => {
    const mark = parseMark(svg);
    expect(mark.fill).toMatch(/^#[0-9a-f]{6}$/i);
    expect(mark.polygons).toHaveLength(10);
    for (const points of mark.polygons) expect(points.trim().split(/\s+/)).toHaveLength(3);
  });

  it.each([
    ["no group fill", '<svg><polygon points="0,0 1,0 0,1" /></svg>'],
    ["no polygons", '<svg><g fill="#000"></g></svg>'],
  ])("refuses a file with %s", (_what, text) => {
    expect(() => parseMark(text)).toThrow();
  });
});

describe("the page colours", () => {
  it("are the light and the dark theme's --bg", () => {
    const css = ":root {\n  --bg: #ffffff;\n  --bg-2: #000;\n}\n@media (prefers-color-scheme: dark) {\n  :root {\n    --bg: #111111;\n  }\n}";
    expect(pageBackgrounds(css)).toEqual({ light: "#ffffff", dark: "#111111" });
  });

  it("refuses tokens without a dark --bg", () => {
    expect(() => pageBackgrounds(":root { --bg: #fff; }")).toThrow();
  });
});

describe("the splash page", () => {
  const page = splashPage(template, svg, tokens);

  it("draws the mark from the logo file, inline", () => {
    expect(page).not.toContain(SPLASH_MARK);
    expect(page).toContain(markContent(svg));
    const drawn = parseMark(page);
    expect(drawn).toEqual(parseMark(svg));
  });

  it("sets the theme's page colours", () => {
    const bg = pageBackgrounds(tokens);
    expect(page).not.toContain(SPLASH_COLOURS);
    expect(page).toContain(`:root { --bg: ${bg.light}; }`);
    expect(page).toContain(`@media (prefers-color-scheme: dark) { :root { --bg: ${bg.dark}; } }`);
  });

  // Its first paint is the whole picture: nothing is fetched.
  it("loads nothing", () => {
    expect(page).not.toMatch(/<(script|link|img|iframe|object)\b/i);
    expect(page).not.toMatch(/\b(src|href)=|url\(|@import/i);
  });

  it("refuses a template without its markers", () => {
    expect(() => splashPage("<html></html>", svg, tokens)).toThrow();
  });
});
