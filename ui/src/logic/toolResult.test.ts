import { describe, expect, it } from "vitest";
import { rawResult, readableResult, toolErrorText } from "./toolResult";

const PNG = "iVBORw0KGgo=";

describe("a tool's result as a person reads it", () => {
  it.each<[string, unknown, ReturnType<typeof readableResult>]>([
    ["the echo envelope", { content: [{ text: "Echo: hi", type: "text" }] }, { parts: [{ kind: "text", text: "Echo: hi" }], isError: false }],
    ["the envelope kept as JSON text", '{"content":[{"type":"text","text":"Echo: hi"}]}', { parts: [{ kind: "text", text: "Echo: hi" }], isError: false }],
    [
      "text parts joined, an image between them kept as an image",
      { content: [{ type: "text", text: "a" }, { type: "text", text: "b" }, { type: "image", data: PNG, mimeType: "image/png" }, { type: "text", text: "c" }] },
      {
        parts: [
          { kind: "text", text: "a\n\nb" },
          { kind: "image", src: `data:image/png;base64,${PNG}`, alt: "Image from the tool", mime: "image/png" },
          { kind: "text", text: "c" },
        ],
        isError: false,
      },
    ],
    ["an error result's text", { content: [{ type: "text", text: "Unknown city" }], isError: true }, { parts: [{ kind: "text", text: "Unknown city" }], isError: true }],
    [
      "an image of a type an <img> should not get, or data that is not base64, is named",
      { content: [{ type: "image", data: PNG, mimeType: "text/html" }, { type: "image", data: "<svg/>", mimeType: "image/png" }] },
      { parts: [{ kind: "text", text: "[image: text/html]\n\n[image: image/png]" }], isError: false },
    ],
    [
      "embedded resources and links",
      { content: [{ type: "resource", resource: { uri: "file:///a.txt", text: "inside" } }, { type: "resource", resource: { uri: "file:///b.bin", blob: "AA==" } }, { type: "resource_link", uri: "file:///c" }] },
      { parts: [{ kind: "text", text: "inside\n\n[file: file:///b.bin]\n\n[link: file:///c]" }], isError: false },
    ],
    ["an empty envelope", { content: [] }, { parts: [], isError: false }],
    ["a plain text", "42 files", { parts: [{ kind: "text", text: "42 files" }], isError: false }],
    ["a value that is not an envelope", { rows: 3 }, { parts: [{ kind: "text", text: '{\n  "rows": 3\n}' }], isError: false }],
  ])("%s", (_name, result, want) => {
    expect(readableResult(result)).toEqual(want);
  });

  it("the raw view is the JSON, pretty, whether it came as text or as a value; other text as it came", () => {
    const pretty = { text: '{\n  "content": []\n}', json: true };
    expect(rawResult({ content: [] })).toEqual(pretty);
    expect(rawResult('{"content":[]}')).toEqual(pretty);
    expect(rawResult("Tool 'add' not found in desk desk-1")).toEqual({ text: "Tool 'add' not found in desk desk-1", json: false });
  });
});

describe("a tool's error", () => {
  const names: Record<string, string> = { "desk-1797300357693": "Field notes" };
  it.each([
    ["Tool 'add' not found in desk desk-1797300357693", "Tool 'add' not found in the desk \"Field notes\""],
    ["Tool 'add' not found in desk desk-1", "Tool 'add' not found"],
    ["Tool execution timed out", "Tool execution timed out"],
  ])("%s", (error, shown) => {
    expect(toolErrorText(error, (id) => names[id])).toBe(shown);
  });
});
