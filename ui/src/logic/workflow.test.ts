import { describe, expect, it } from "vitest";
import { enrichContext, parseSuggestion, parseWorkflow } from "./workflow";

describe("parseWorkflow", () => {
  it.each([
    [
      '{"name":"Weekly report","content":"Summarise {week}","workflow":["a","b"],"resources":[]}',
      { name: "Weekly report", content: "Summarise {week}", workflow: ["a", "b"], resources: [] },
    ],
    ['```json\n{"name":"n","content":"c"}\n```', { name: "n", content: "c", workflow: null, resources: null }],
    ['{"name":3,"content":null}', { name: "", content: "", workflow: null, resources: null }],
  ])("%s", (answer, want) => {
    expect(parseWorkflow(answer)).toEqual(want);
  });

  it.each(["not json", "[1,2]", "null", '"text"', "```\nbroken\n```"])("refuses %j", (answer) => {
    expect(() => parseWorkflow(answer)).toThrow("Failed to parse workflow response");
  });
});

describe("desk suggestions", () => {
  it("reads the suggested fields, dropping non-text list entries", () => {
    expect(
      parseSuggestion(
        '{"deskName":"Files","deskCategory":"work","deskDescription":"d","systemPrompt":"p","workflowStarters":["a",1],"contextKeys":"x"}',
      ),
    ).toEqual({
      deskName: "Files",
      deskCategory: "work",
      deskDescription: "d",
      systemPrompt: "p",
      workflowStarters: ["a"],
      contextKeys: [],
    });
    expect(() => parseSuggestion("nope")).toThrow("Failed to parse the suggested settings");
  });

  it("sends only tool names and descriptions", () => {
    const ctx = enrichContext(
      { name: "Files", packageName: "@a/files@1", description: "" },
      { tools: [{ name: "read", description: "Reads", inputSchema: {} }, null], resources: [], prompts: [] },
    );
    expect(ctx).toEqual({
      server: { name: "Files", packageName: "@a/files@1", description: "" },
      capabilities: { tools: [{ name: "read", description: "Reads" }, { name: "", description: "" }], resources: [], prompts: [] },
    });
  });
});
