// Turning a conversation into a reusable prompt: the magic operation's
// answer, read as JSON.
export interface ExtractedWorkflow {
  name: string;
  content: string;
  workflow: unknown;
  resources: unknown;
}

export const WORKFLOW_PARSE_ERROR = "Failed to parse workflow response";

// Models sometimes wrap JSON in one Markdown fence; that fence is removed,
// nothing else is repaired. Anything but a JSON object is refused with
// `error`, the text the dialog shows.
function readAnswerObject(answer: string, error: string): Record<string, unknown> {
  let text = answer.trim();
  const fence = /^```[A-Za-z]*\n([\s\S]*)\n```$/.exec(text);
  if (fence) text = fence[1];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(error);
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) throw new Error(error);
  return value as Record<string, unknown>;
}

export function parseWorkflow(answer: string): ExtractedWorkflow {
  const v = readAnswerObject(answer, WORKFLOW_PARSE_ERROR);
  return {
    name: typeof v.name === "string" ? v.name : "",
    content: typeof v.content === "string" ? v.content : "",
    workflow: v.workflow ?? null,
    resources: v.resources ?? null,
  };
}

// Desk settings suggested for a tool server (the WorkspaceEnrich answer).
export interface DeskSuggestion {
  deskName: string;
  deskCategory: string;
  deskDescription: string;
  systemPrompt: string;
  workflowStarters: string[];
  contextKeys: string[];
}

export const SUGGESTION_PARSE_ERROR = "Failed to parse the suggested settings";

// A context key as text: the model gives {key, description} objects, the
// desk stores the names alone.
function keyName(entry: unknown): string | null {
  if (typeof entry === "string") return entry;
  const key = (entry as { key?: unknown } | null)?.key;
  return typeof key === "string" ? key : null;
}

export function parseSuggestion(answer: string): DeskSuggestion {
  const v = readAnswerObject(answer, SUGGESTION_PARSE_ERROR);
  const str = (k: string) => (typeof v[k] === "string" ? (v[k] as string) : "");
  const list = (k: string, read: (x: unknown) => string | null) =>
    Array.isArray(v[k]) ? (v[k] as unknown[]).map(read).filter((x): x is string => !!x && !!x.trim()) : [];
  return {
    deskName: str("deskName"),
    deskCategory: str("deskCategory"),
    deskDescription: str("deskDescription"),
    systemPrompt: str("systemPrompt"),
    workflowStarters: list("workflowStarters", (x) => (typeof x === "string" ? x : null)),
    contextKeys: list("contextKeys", keyName),
  };
}

export interface SuggestedFields {
  name: string;
  category: string;
  description: string;
  systemPrompt: string;
  workflowStarters: string[];
  contextKeys: string[];
}

export interface SuggestionUse {
  // The suggestion replaces what the fields hold wherever it has a value:
  // values nobody wrote (a catalogue entry's), or the user said so.
  over?: boolean;
  // The user chose the category (or the desk was saved with it).
  categoryChosen?: boolean;
}

// The form's values with a suggestion laid into them. What the user wrote
// stays: only the fields still empty take the suggestion, and the category
// only while the user has not chosen one; `over` replaces them all. The
// model writes categories in capitals; one of the form's own is taken in
// the form's spelling.
export function applySuggestion<T extends SuggestedFields>(
  fields: T,
  s: DeskSuggestion,
  categories: string[],
  { over = false, categoryChosen = false }: SuggestionUse = {},
): T {
  const category = s.deskCategory.trim();
  const known = categories.find((c) => c.toLowerCase() === category.toLowerCase());
  const text = (current: string, suggested: string) => (suggested.trim() && (over || !current.trim()) ? suggested : current);
  const list = (current: string[], suggested: string[]) =>
    suggested.length && (over || !current.some((line) => line.trim())) ? suggested : current;
  return {
    ...fields,
    name: text(fields.name, s.deskName.trim()),
    category: categoryChosen && !over ? fields.category : (known ?? (category || fields.category)),
    description: text(fields.description, s.deskDescription),
    systemPrompt: text(fields.systemPrompt, s.systemPrompt),
    workflowStarters: list(fields.workflowStarters, s.workflowStarters),
    contextKeys: list(fields.contextKeys, s.contextKeys),
  };
}

// The fields a suggestion laid in by `applySuggestion` left as the user had
// them, where it has a value of its own: what the form offers to replace.
export function suggestionLeft(fields: SuggestedFields, s: DeskSuggestion, categories: string[], categoryChosen: boolean): Array<keyof SuggestedFields> {
  const filled = applySuggestion(fields, s, categories, { categoryChosen });
  const all = applySuggestion(fields, s, categories, { over: true });
  const keys: Array<keyof SuggestedFields> = ["name", "category", "description", "systemPrompt", "workflowStarters", "contextKeys"];
  return keys.filter((k) => JSON.stringify(filled[k]) !== JSON.stringify(all[k]));
}

// A one-shot model call that failed: a sentence for the person, and the
// native text kept for Details when the sentence words it differently. The
// native side says "{operation} did not return expected tool response (tool:
// {name})" when the model answered without the structured form it was asked
// for; `what` names what the operation was asked for ("a workflow"). The
// pattern is held to the native text by tests/main/page_patterns_itest.cpp.
export function magicFailure(reason: string, what: string): { text: string; detail: string | null } {
  if (/did not return expected tool response/i.test(reason)) {
    return { text: `The model did not return ${what} in the form needed. Please try again.`, detail: reason };
  }
  return { text: reason, detail: null };
}

// The context WorkspaceEnrich reads: the server and what its test found.
export function enrichContext(
  server: { name: string; packageName: string; description: string },
  capabilities: { tools: unknown[]; resources: unknown[]; prompts: unknown[] },
): Record<string, unknown> {
  const tools = capabilities.tools.map((t) => {
    const o = (t ?? {}) as { name?: unknown; description?: unknown };
    return { name: typeof o.name === "string" ? o.name : "", description: typeof o.description === "string" ? o.description : "" };
  });
  return { server, capabilities: { tools, resources: capabilities.resources, prompts: capabilities.prompts } };
}
