// Which code blocks are highlighted and what a highlighted line is: shared
// by the page (which asks only for what will be highlighted) and the worker
// that tokenises (tokenize.ts).

export const GRAMMAR_NAMES = [
  "bash", "c", "cpp", "csharp", "css", "diff", "go", "html", "java", "javascript", "json",
  "jsx", "kotlin", "markdown", "python", "rust", "sql", "toml", "tsx", "typescript", "xml", "yaml",
] as const;
export type GrammarName = (typeof GRAMMAR_NAMES)[number];

const ALIASES: Record<string, string> = {
  sh: "bash", shell: "bash", zsh: "bash", console: "bash", "c++": "cpp", cc: "cpp", hpp: "cpp", h: "c",
  cs: "csharp", "c#": "csharp", patch: "diff", golang: "go", htm: "html", js: "javascript", mjs: "javascript",
  cjs: "javascript", jsonc: "json", kt: "kotlin", md: "markdown", py: "python", rs: "rust", ts: "typescript",
  mts: "typescript", svg: "xml", yml: "yaml",
};

// The grammar a block's language names, or null when it is not one we
// highlight.
export function grammarFor(lang: string): GrammarName | null {
  const l = lang.trim().toLowerCase();
  const name = ALIASES[l] ?? l;
  return (GRAMMAR_NAMES as readonly string[]).includes(name) ? (name as GrammarName) : null;
}

// Longer blocks stay plain.
export const MAX_HIGHLIGHT_LINES = 2000;

export type Scheme = "light" | "dark";

export interface Token {
  content: string;
  color?: string;
  fontStyle?: number;
}
