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

export function parseSuggestion(answer: string): DeskSuggestion {
  const v = readAnswerObject(answer, SUGGESTION_PARSE_ERROR);
  const str = (k: string) => (typeof v[k] === "string" ? (v[k] as string) : "");
  const list = (k: string) => (Array.isArray(v[k]) ? (v[k] as unknown[]).filter((x): x is string => typeof x === "string") : []);
  return {
    deskName: str("deskName"),
    deskCategory: str("deskCategory"),
    deskDescription: str("deskDescription"),
    systemPrompt: str("systemPrompt"),
    workflowStarters: list("workflowStarters"),
    contextKeys: list("contextKeys"),
  };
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
