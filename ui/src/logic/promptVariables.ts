// Prompt variables: the distinct {name} placeholders of a prompt's content.
export interface PromptVariable {
  name: string;
  required: boolean;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export function promptVariables(content: string): PromptVariable[] {
  const out: PromptVariable[] = [];
  for (const m of content.matchAll(PLACEHOLDER)) {
    if (!out.some((v) => v.name === m[1])) out.push({ name: m[1], required: true });
  }
  return out;
}

// How many placeholders a prompt holds, repeats counted.
export function placeholderCount(content: string): number {
  return [...content.matchAll(PLACEHOLDER)].length;
}

// Where the first placeholder sits, to select it after inserting a prompt.
export function firstPlaceholder(content: string): { start: number; end: number } | null {
  const m = new RegExp(PLACEHOLDER.source).exec(content);
  return m ? { start: m.index, end: m.index + m[0].length } : null;
}

// The prompts whose title matches what follows the "/".
export function filterByTitle<T extends { title: string }>(items: T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  return q ? items.filter((p) => p.title.toLowerCase().includes(q)) : items;
}
