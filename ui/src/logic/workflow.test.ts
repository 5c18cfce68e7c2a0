import { describe, expect, it } from "vitest";
import { applySuggestion, enrichContext, magicFailure, parseSuggestion, parseWorkflow, suggestionLeft } from "./workflow";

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

describe("suggested settings in the desk form", () => {
  const typed = {
    name: "Mine",
    category: "personal",
    description: "typed",
    systemPrompt: "",
    workflowStarters: ["keep me"],
    contextKeys: [],
  };
  const suggestion = {
    deskName: "File Search",
    deskCategory: "DEVELOPMENT",
    deskDescription: "Find files fast.",
    systemPrompt: "You are Tandemix.",
    workflowStarters: ["List my recent files", "Show the largest files"],
    contextKeys: ["fileId"],
  };
  const categories = ["personal", "work", "development"];

  it("reads context keys the model gives as {key, description} by their names", () => {
    const s = parseSuggestion(
      JSON.stringify({ ...suggestion, contextKeys: [{ key: "projectId", description: "the project" }, "docId", { description: "no key" }, ""] }),
    );
    expect(s.contextKeys).toEqual(["projectId", "docId"]);
  });

  it("fills only the fields still empty: a name, description or starters typed stay", () => {
    expect(applySuggestion(typed, suggestion, categories)).toEqual({
      name: "Mine",
      category: "development",
      description: "typed",
      systemPrompt: "You are Tandemix.",
      workflowStarters: ["keep me"],
      contextKeys: ["fileId"],
    });
  });

  // Every field as the suggestion fills it.
  const filled = {
    name: "File Search",
    category: "development",
    description: "Find files fast.",
    systemPrompt: "You are Tandemix.",
    workflowStarters: ["List my recent files", "Show the largest files"],
    contextKeys: ["fileId"],
  };

  it("fills every field of an empty form; a known category in the form's spelling", () => {
    const blank = { name: " ", category: "personal", description: "", systemPrompt: "", workflowStarters: ["", " "], contextKeys: [] };
    expect(applySuggestion(blank, suggestion, categories)).toEqual(filled);
  });

  it("keeps a category the user chose, unless told to go over it", () => {
    expect(applySuggestion(typed, suggestion, categories, { categoryChosen: true }).category).toBe("personal");
    expect(applySuggestion(typed, suggestion, categories, { categoryChosen: true, over: true }).category).toBe("development");
  });

  it("names the fields it left as written where it has other values", () => {
    expect(suggestionLeft(typed, suggestion, categories, false)).toEqual(["name", "description", "workflowStarters"]);
    expect(suggestionLeft(typed, suggestion, categories, true)).toEqual(["name", "category", "description", "workflowStarters"]);
    const same = { ...typed, name: "File Search", description: "Find files fast.", workflowStarters: suggestion.workflowStarters };
    expect(suggestionLeft(same, suggestion, categories, false)).toEqual([]);
  });

  it("over values nobody wrote (a catalogue entry's), replaces each it suggests", () => {
    expect(applySuggestion(typed, suggestion, categories, { over: true })).toEqual(filled);
  });

  it("keeps what it leaves empty, and an unknown category as suggested", () => {
    const empty = { deskName: " ", deskCategory: "ANALYTICS", deskDescription: "", systemPrompt: "", workflowStarters: [], contextKeys: [] };
    expect(applySuggestion(typed, empty, categories)).toEqual({ ...typed, category: "ANALYTICS" });
    expect(applySuggestion(typed, empty, categories, { over: true })).toEqual({ ...typed, category: "ANALYTICS" });
  });
});

describe("a failed magic operation", () => {
  it.each([
    [
      "WorkspaceEnrich did not return expected tool response (tool: enrich_workspace)",
      "desk settings",
      {
        text: "The model did not return desk settings in the form needed. Please try again.",
        detail: "WorkspaceEnrich did not return expected tool response (tool: enrich_workspace)",
      },
    ],
    ["No API key configured for anthropic", "a workflow", { text: "No API key configured for anthropic", detail: null }],
  ])("%s", (reason, what, want) => {
    expect(magicFailure(reason, what)).toEqual(want);
  });
});
