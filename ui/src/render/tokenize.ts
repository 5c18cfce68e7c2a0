// Tokenising code with shiki's core and the JavaScript regex engine (no
// WebAssembly): the highlighter is created at the first block; each grammar
// is its own lazy chunk, loaded the first time a block of that language
// appears. Converting a grammar's patterns into JavaScript regular
// expressions and running them costs hundreds of milliseconds for a few
// lines (more on a busy machine), all of it blocking the thread it runs
// on: only the highlighting worker (highlight.worker.ts) runs it.
import type { HighlighterCore, ThemeRegistration } from "shiki/core";
import type { GrammarName, Scheme, Token } from "./languages";

type Loader = () => Promise<{ default: unknown }>;

const GRAMMARS: Record<GrammarName, Loader> = {
  bash: () => import("shiki/langs/bash.mjs"),
  c: () => import("shiki/langs/c.mjs"),
  cpp: () => import("shiki/langs/cpp.mjs"),
  csharp: () => import("shiki/langs/csharp.mjs"),
  css: () => import("shiki/langs/css.mjs"),
  diff: () => import("shiki/langs/diff.mjs"),
  go: () => import("shiki/langs/go.mjs"),
  html: () => import("shiki/langs/html.mjs"),
  java: () => import("shiki/langs/java.mjs"),
  javascript: () => import("shiki/langs/javascript.mjs"),
  json: () => import("shiki/langs/json.mjs"),
  jsx: () => import("shiki/langs/jsx.mjs"),
  kotlin: () => import("shiki/langs/kotlin.mjs"),
  markdown: () => import("shiki/langs/markdown.mjs"),
  python: () => import("shiki/langs/python.mjs"),
  rust: () => import("shiki/langs/rust.mjs"),
  sql: () => import("shiki/langs/sql.mjs"),
  toml: () => import("shiki/langs/toml.mjs"),
  tsx: () => import("shiki/langs/tsx.mjs"),
  typescript: () => import("shiki/langs/typescript.mjs"),
  xml: () => import("shiki/langs/xml.mjs"),
  yaml: () => import("shiki/langs/yaml.mjs"),
};

// Our two themes, checked at ≥ 4.5:1 against --code-bg (#F1F1F4 / #1F1F23).
const light: ThemeRegistration = {
  name: "tandemix-light",
  type: "light",
  colors: { "editor.background": "#F1F1F4", "editor.foreground": "#1B1B22" },
  settings: [
    { settings: { foreground: "#1B1B22" } },
    { scope: ["comment", "punctuation.definition.comment"], settings: { foreground: "#5E5E6A", fontStyle: "italic" } },
    { scope: ["keyword", "storage", "storage.type", "keyword.control"], settings: { foreground: "#4F47CF" } },
    { scope: ["string", "string.quoted", "markup.inline.raw"], settings: { foreground: "#1E6B32" } },
    { scope: ["constant.numeric", "constant.language", "constant.character"], settings: { foreground: "#9A4A00" } },
    { scope: ["entity.name.function", "support.function", "meta.function-call"], settings: { foreground: "#8A2B8A" } },
    { scope: ["entity.name.type", "support.type", "entity.name.class", "entity.name.tag"], settings: { foreground: "#0B5C8A" } },
    { scope: ["variable.parameter", "entity.other.attribute-name"], settings: { foreground: "#855400" } },
    { scope: ["markup.deleted"], settings: { foreground: "#B4232A" } },
    { scope: ["markup.inserted"], settings: { foreground: "#1E7436" } },
  ],
};
const dark: ThemeRegistration = {
  name: "tandemix-dark",
  type: "dark",
  colors: { "editor.background": "#1F1F23", "editor.foreground": "#EDEDEF" },
  settings: [
    { settings: { foreground: "#EDEDEF" } },
    { scope: ["comment", "punctuation.definition.comment"], settings: { foreground: "#ABABB6", fontStyle: "italic" } },
    { scope: ["keyword", "storage", "storage.type", "keyword.control"], settings: { foreground: "#ABA6F6" } },
    { scope: ["string", "string.quoted", "markup.inline.raw"], settings: { foreground: "#7FD89E" } },
    { scope: ["constant.numeric", "constant.language", "constant.character"], settings: { foreground: "#F0B878" } },
    { scope: ["entity.name.function", "support.function", "meta.function-call"], settings: { foreground: "#E6A4E6" } },
    { scope: ["entity.name.type", "support.type", "entity.name.class", "entity.name.tag"], settings: { foreground: "#7CC4F0" } },
    { scope: ["variable.parameter", "entity.other.attribute-name"], settings: { foreground: "#E8BC5E" } },
    { scope: ["markup.deleted"], settings: { foreground: "#FF8A8E" } },
    { scope: ["markup.inserted"], settings: { foreground: "#62CF8F" } },
  ],
};
export const THEMES = { light, dark };

let highlighter: Promise<HighlighterCore> | null = null;
const loaded = new Set<string>();
const loadedThemes = new Set<string>();

async function core(): Promise<HighlighterCore> {
  if (!highlighter) {
    highlighter = (async () => {
      const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
        import("shiki/core"),
        import("shiki/engine/javascript"),
      ]);
      return createHighlighterCore({ themes: [], langs: [], engine: createJavaScriptRegexEngine() });
    })();
  }
  return highlighter;
}

// Lines of tokens of `code` in grammar `name` (from grammarFor).
export async function tokenize(code: string, name: GrammarName, scheme: Scheme): Promise<Token[][]> {
  const h = await core();
  if (!loaded.has(name)) {
    const mod = await GRAMMARS[name]();
    await h.loadLanguage(mod.default as never);
    loaded.add(name);
  }
  const theme = THEMES[scheme];
  if (!loadedThemes.has(theme.name!)) {
    await h.loadTheme(theme);
    loadedThemes.add(theme.name!);
  }
  return h.codeToTokensBase(code, { lang: name, theme: theme.name! }).map((line) =>
    line.map((t) => ({ content: t.content, color: t.color, fontStyle: t.fontStyle })),
  );
}
