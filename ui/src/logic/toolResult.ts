// A tool's result as a person reads it. Tool servers answer with an
// envelope ({content: [...], isError}); its text parts are what the tool
// said and its images what it showed. Anything else (a plain value, a text
// that is not an envelope) is read as it is.

export type ResultPart = { kind: "text"; text: string } | { kind: "image"; src: string; alt: string; mime: string };

export interface ReadableResult {
  parts: ResultPart[];
  // The tool reported the call as failed (its text says why).
  isError: boolean;
}

// Image types a data URL may carry in an <img>; the page's policy admits
// data: images.
const IMAGE_TYPES = /^image\/(png|jpeg|gif|webp|bmp|svg\+xml)$/;
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

function envelopeOf(result: unknown): { content: unknown[]; isError?: unknown } | null {
  let value = result;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const content = (value as { content?: unknown }).content;
  return Array.isArray(content) ? (value as { content: unknown[]; isError?: unknown }) : null;
}

function partOf(entry: unknown): ResultPart | null {
  if (!entry || typeof entry !== "object") return null;
  const e = entry as Record<string, unknown>;
  if (e.type === "text" && typeof e.text === "string") return { kind: "text", text: e.text };
  if (e.type === "image" && typeof e.data === "string" && typeof e.mimeType === "string") {
    if (!IMAGE_TYPES.test(e.mimeType) || !BASE64.test(e.data)) return { kind: "text", text: `[image: ${e.mimeType}]` };
    return { kind: "image", src: `data:${e.mimeType};base64,${e.data}`, alt: "Image from the tool", mime: e.mimeType };
  }
  if (e.type === "resource" && e.resource && typeof e.resource === "object") {
    const r = e.resource as Record<string, unknown>;
    if (typeof r.text === "string") return { kind: "text", text: r.text };
    return { kind: "text", text: `[file: ${typeof r.uri === "string" ? r.uri : "embedded"}]` };
  }
  if (e.type === "resource_link" && typeof e.uri === "string") return { kind: "text", text: `[link: ${e.uri}]` };
  if (typeof e.type === "string") return { kind: "text", text: `[${e.type}]` };
  return null;
}

// Text parts next to each other are joined into one, a blank line apart.
export function readableResult(result: unknown): ReadableResult {
  const envelope = envelopeOf(result);
  if (!envelope) {
    const text = typeof result === "string" ? result : JSON.stringify(result, null, 2);
    return { parts: [{ kind: "text", text }], isError: false };
  }
  const parts: ResultPart[] = [];
  for (const entry of envelope.content) {
    const part = partOf(entry);
    if (!part) continue;
    const last = parts[parts.length - 1];
    if (part.kind === "text" && last?.kind === "text") parts[parts.length - 1] = { kind: "text", text: `${last.text}\n\n${part.text}` };
    else parts.push(part);
  }
  return { parts, isError: envelope.isError === true };
}

// What a tool answered as it came, for the raw view: JSON pretty-printed
// (whether it came as text or as a value), any other text as it is.
export interface RawResult {
  text: string;
  json: boolean;
}

export function rawResult(result: unknown): RawResult {
  if (typeof result !== "string") return { text: JSON.stringify(result, null, 2), json: true };
  try {
    return { text: JSON.stringify(JSON.parse(result), null, 2), json: true };
  } catch {
    return { text: result, json: false };
  }
}

// An image part the page could not decode (its data is not an image of
// its type).
export const undecodableImageText = (mime: string) => `The tool's image could not be shown (${mime}).`;

// The registry names the desk of a tool it could not find by its id
// ("Tool 'add' not found in desk desk-17973…"); the person knows it by its
// name, or it is left out when the desk is gone.
const IN_DESK = / in desk (\S+)$/;

export function toolErrorText(error: string, deskName: (id: string) => string | undefined): string {
  const match = IN_DESK.exec(error);
  if (!match) return error;
  const name = deskName(match[1]);
  return error.slice(0, match.index) + (name ? ` in the desk "${name}"` : "");
}
