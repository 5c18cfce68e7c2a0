import { describe, expect, it } from "vitest";
import { fileNameOf, pathsOf } from "../api/platform";
import type { ToolItem } from "../events/transcript";
import { placeholderCount } from "../logic/promptVariables";
import { firstStep } from "./Onboarding";
import { keyFormatError } from "./Settings";
import { toolStateText } from "./Transcript";

describe("onboarding entry", () => {
  it.each([
    ["needsFullOnboarding", "prerequisites"],
    ["needsApiKeys", "tutorial"],
    ["needsFirstDesk", "firstDesk"],
    ["onboardingComplete", "prerequisites"],
    [null, "prerequisites"],
  ] as const)("%s → %s", (status, step) => {
    expect(firstStep(status)).toBe(step);
  });
});

describe("API key pre-checks", () => {
  it.each([
    ["anthropic", "", "Please enter an API key."],
    ["anthropic", "sk-abc-0123456789012345", "Invalid API key format. Anthropic Claude keys should start with 'sk-ant-'"],
    ["gemini", "sk-ant-0123456789012345", "Invalid API key format. Google Gemini keys should start with 'AIza'"],
    ["openai", "sk-short", "API keys are at least 20 characters long."],
    ["openai", "sk-0123456789abcdefghij", null],
    ["anthropic", "sk-ant-0123456789abcdef", null],
  ] as const)("%s %j", (provider, key, error) => {
    expect(keyFormatError(provider, key)).toBe(error);
  });
});

describe("tool card state", () => {
  const tool = (p: Partial<ToolItem>): ToolItem => ({
    id: "t", type: "tool_execution", sequence: 0, createdAt: 0, status: "loading", toolName: "x", toolUseId: "",
    executionId: "t", parameters: {}, startedAt: 10_000, ...p,
  });
  it.each([
    [tool({}), 13_400, "Running · 3 s"],
    [tool({ status: "completed", executionTimeMs: 1234 }), 0, "Completed · 1.2 s"],
    [tool({ status: "completed", executionTimeMs: 87 }), 0, "Completed · 87 ms"],
    [tool({ status: "error", executionTimeMs: 30_000 }), 0, "Failed · 30.0 s"],
    [tool({ status: "error", cancelled: true }), 0, "Cancelled"],
  ])("%#", (item, now, text) => {
    expect(toolStateText(item, now)).toBe(text);
  });
});

describe("attachments and prompts", () => {
  it.each([
    ["/home/a/report.pdf", "report.pdf"],
    ["C:\\Users\\a\\notes.txt", "notes.txt"],
    ["/home/a/dir/", "file"],
  ])("name of %j", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });

  it.each([
    [null, []],
    ["/a", ["/a"]],
    [["/a", "/b"], ["/a", "/b"]],
  ])("paths of %j", (answer, paths) => {
    expect(pathsOf(answer as never)).toEqual(paths);
  });

  it.each([
    ["Summarise {topic} for {audience}, then {topic} again", 3],
    ["{not valid} {ok_1}", 1],
    ["none", 0],
  ])("placeholders in %j", (content, n) => {
    expect(placeholderCount(content)).toBe(n);
  });
});
