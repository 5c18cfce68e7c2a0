// @vitest-environment happy-dom
// What the composer says Send waits for: a file gone from disk by the one
// sentence every path uses, a file removed from the resources as no longer
// available.
import { describe, expect, it } from "vitest";
import type { GoneKind } from "../logic/resourceCache";
import { missingNote } from "./Draft";

const files = ["report-00.txt", "notes.md", "q3.pdf"].map((name, i) => ({ id: `r-${i}`, name, path: `/home/a/${name}`, size: 9 }));

describe("the composer's note on attachments that cannot be sent", () => {
  it.each<[string, Array<[string, GoneKind]>, string | null]>([
    ["none", [], null],
    ["one gone from disk", [["r-0", "off_disk"]], "report-00.txt is no longer on disk. Remove it to send."],
    ["two gone from disk", [["r-0", "off_disk"], ["r-2", "off_disk"]], "report-00.txt, q3.pdf are no longer on disk. Remove them to send."],
    ["one removed", [["r-1", "removed"]], "notes.md is no longer available. Remove it to send."],
    ["one of each", [["r-0", "off_disk"], ["r-1", "removed"]], "report-00.txt is no longer on disk. notes.md is no longer available. Remove them to send."],
  ])("%s", (_, gone, want) => {
    expect(missingNote(files, new Map(gone))).toBe(want);
  });
});
