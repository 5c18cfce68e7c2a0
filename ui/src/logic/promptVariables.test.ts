import { describe, expect, it } from "vitest";
import { filterByTitle, firstPlaceholder, placeholderCount, promptVariables } from "./promptVariables";

describe("prompt variables", () => {
  it.each([
    { content: "Summarise {topic} for {audience}, again {topic}", names: ["topic", "audience"], count: 3, first: [10, 17] },
    { content: "plain text", names: [], count: 0, first: null },
    { content: "{a-b} {} { x } {x_1}", names: ["x_1"], count: 1, first: [15, 20] },
    { content: "{{nested}}", names: ["nested"], count: 1, first: [1, 9] },
  ])("$content", ({ content, names, count, first }) => {
    expect(promptVariables(content)).toEqual(names.map((name) => ({ name, required: true })));
    expect(placeholderCount(content)).toBe(count);
    const at = firstPlaceholder(content);
    expect(at ? [at.start, at.end] : null).toEqual(first);
  });

  it("filters by title, case-insensitively", () => {
    const items = [{ title: "Weekly Report" }, { title: "Bug triage" }];
    expect(filterByTitle(items, "REP")).toEqual([{ title: "Weekly Report" }]);
    expect(filterByTitle(items, "  ")).toEqual(items);
  });
});
