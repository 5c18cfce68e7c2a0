// The product mark and the page colours come from one file each:
// public/quillmar-logo.svg (the mark's triangles and fill) and
// styles/tokens.css (--bg). The logo component, the splash page (written at
// build time from ../splashscreen.html) and the window icon
// (tools/asset_table_gen) all read them; the native splash drawing keeps a
// copy that a native test holds equal to both.

export interface Mark {
  fill: string;
  // Each triangle's `points` attribute, in the file's order.
  polygons: string[];
}

export function parseMark(svg: string): Mark {
  const fill = /<g\b[^>]*\bfill="([^"]+)"/.exec(svg)?.[1];
  const polygons = [...svg.matchAll(/<polygon\b[^>]*\bpoints="([^"]+)"/g)].map((m) => m[1]);
  if (!fill || polygons.length === 0) throw new Error("the mark has no filled group of polygons");
  return { fill, polygons };
}

// What the file's root <svg> holds, to be drawn inside another <svg> element.
export function markContent(svg: string): string {
  const open = /<svg\b[^>]*>/.exec(svg);
  const close = svg.lastIndexOf("</svg>");
  if (!open || close < open.index) throw new Error("the mark is not an <svg> element");
  return svg.slice(open.index + open[0].length, close).trim();
}

export interface PageColours {
  light: string;
  dark: string;
}

// --bg of the light theme (the first :root) and of the dark one (the :root
// inside the prefers-color-scheme: dark rule).
export function pageBackgrounds(tokens: string): PageColours {
  const light = /--bg:\s*([^;]+);/.exec(tokens)?.[1];
  const darkRule = tokens.indexOf("@media (prefers-color-scheme: dark)");
  const dark = darkRule < 0 ? undefined : /--bg:\s*([^;]+);/.exec(tokens.slice(darkRule))?.[1];
  if (!light || !dark) throw new Error("tokens.css sets no light and dark --bg");
  return { light: light.trim(), dark: dark.trim() };
}

export const SPLASH_MARK = "<!-- mark -->";
export const SPLASH_COLOURS = "/* page colours */";

// The splash page: the template with the mark drawn inline and the page
// colours set, so its first paint shows both with nothing more to fetch.
export function splashPage(template: string, svg: string, tokens: string): string {
  if (!template.includes(SPLASH_MARK) || !template.includes(SPLASH_COLOURS))
    throw new Error(`the splash template lacks ${SPLASH_MARK} or ${SPLASH_COLOURS}`);
  const bg = pageBackgrounds(tokens);
  const colours =
    `:root { --bg: ${bg.light}; }\n` +
    `      @media (prefers-color-scheme: dark) { :root { --bg: ${bg.dark}; } }`;
  return template.replace(SPLASH_COLOURS, () => colours).replace(SPLASH_MARK, () => markContent(svg));
}
