import { describe, expect, it } from "vitest";
import { parseWorkflow } from "./workflow";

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
