import { describe, expect, it } from "vitest";
import { resourceTypeOf } from "./resources";

describe("a resource's type", () => {
  it.each([
    ["notes.md", null, "text", "md"],
    ["plan.md", "md", "text", "md"],
    ["Report.PDF", "pdf", "document", "pdf"],
    ["archive.tar.gz", null, "other", "gz"],
    ["Makefile", null, "text", "text"],
    ["LICENSE", "txt", "text", "txt"],
    [".env", null, "text", "text"],
    ["trailing.", null, "other", "other"],
  ])("%s (file_type %s, resource_type %s): %s", (name, file_type, resource_type, want) => {
    expect(resourceTypeOf({ name, file_type, resource_type })).toBe(want);
  });
});
