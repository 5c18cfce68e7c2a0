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
// nothing else is repaired.
export function parseWorkflow(answer: string): ExtractedWorkflow {
  let text = answer.trim();
  const fence = /^```[A-Za-z]*\n([\s\S]*)\n```$/.exec(text);
  if (fence) text = fence[1];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(WORKFLOW_PARSE_ERROR);
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) throw new Error(WORKFLOW_PARSE_ERROR);
  const v = value as Record<string, unknown>;
  return {
    name: typeof v.name === "string" ? v.name : "",
    content: typeof v.content === "string" ? v.content : "",
    workflow: v.workflow ?? null,
    resources: v.resources ?? null,
  };
}
