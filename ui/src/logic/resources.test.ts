import { describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import type { FailureFacts } from "../api/wire";
import { missingFileText, resourceTypeOf } from "./resources";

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

describe("a file that could not be opened", () => {
  const facts = (reason: FailureFacts["reason"]): FailureFacts => ({
    vendor: null,
    step: "other",
    statusCode: null,
    unreachable: false,
    reason,
    exitStatus: null,
    signal: null,
  });
  it.each([
    ["gone from disk", new ApiError("open_file_external", "File not found: /h/report-00.txt", facts("file_missing")), "report-00.txt is no longer on disk"],
    ["without facts, whatever its text", new ApiError("open_file_external", "File not found: /h/report-00.txt"), null],
    ["another reason", new ApiError("open_file_external", "Failed to open file: x", facts("timeout")), null],
    ["not a rejection", new Error("boom"), null],
  ])("%s", (_, error, want) => {
    expect(missingFileText("report-00.txt", error)).toBe(want);
  });
});
