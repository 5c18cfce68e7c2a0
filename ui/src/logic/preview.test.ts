import { describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { base64ToBytes } from "../bridge/bytes";
import { formatSize, imageMime, parseDelimited, previewKind, readFailureOf } from "./preview";

describe("previewKind", () => {
  it.each([
    ["/a/report.PDF", null, "pdf"],
    ["/a/huge.pdf", 100 * 1024 * 1024 + 1, "none"],
    ["/a/photo.jpeg", 1000, "image"],
    ["/a/huge.png", 25 * 1024 * 1024 + 1, "none"],
    ["/a/notes.md", null, "markdown"],
    ["C:\\docs\\data.tsv", null, "table"],
    ["/a/main.rs", null, "code"],
    ["/a/server.log", null, "text"],
    ["/a/archive.zip", null, "none"],
    ["/a/.bashrc", null, "none"],
    ["/a/noext", null, "none"],
  ])("%s (%s bytes) → %s", (path, size, want) => {
    expect(previewKind(path, size)).toBe(want);
  });
});

describe("imageMime", () => {
  it.each([
    ["a.png", null, "image/png"],
    ["a.JPG", null, "image/jpeg"],
    ["a.svg", null, "image/svg+xml"],
    ["a.webp", "", "image/webp"],
    ["a.bmp", null, "image/jpeg"],
    ["a.png", "image/x-custom", "image/x-custom"],
  ])("%s %s", (path, mime, want) => {
    expect(imageMime(path, mime)).toBe(want);
  });
});

describe("parseDelimited", () => {
  it.each([
    ["a,b\n1,2\n", ",", [["a", "b"], ["1", "2"]]],
    ['"x, y","say ""hi"""\r\nz,', ",", [["x, y", 'say "hi"'], ["z", ""]]],
    ['"multi\nline"\tb', "\t", [["multi\nline", "b"]]],
    ["", ",", []],
  ])("%j", (text, sep, want) => {
    expect(parseDelimited(text, sep)).toEqual(want);
  });
});

describe("bytes", () => {
  it("decodes base64 file bytes", () => {
    expect([...base64ToBytes("iVBORw==")]).toEqual([0x89, 0x50, 0x4e, 0x47]);
    expect(base64ToBytes("").length).toBe(0);
  });
  // The one size text of every view (attachments, context panel, library,
  // preview): one decimal below 10 of a unit, none above; GB is the largest.
  it.each([
    [null, "—"],
    [undefined, "—"],
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024, "10 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
    [300 * 1024 * 1024, "300 MB"],
    [2 * 1024 ** 3, "2.0 GB"],
    [5 * 1024 ** 4, "5120 GB"],
    // The unit follows the rounded value: never "1024 KB" or "10.0 KB".
    [1024 * 1024 - 1, "1.0 MB"],
    [1024 ** 3 - 1, "1.0 GB"],
    [10 * 1024 - 1, "10 KB"],
    [48 * 1024 * 1024, "48 MB"],
  ])("formatSize(%s)", (n, want) => {
    expect(formatSize(n)).toBe(want);
  });
});

// A refusal of the file scope is told from every other failed read: only it
// reads as a file outside the folders the viewer may read.
describe("readFailureOf", () => {
  it.each([
    ["forbidden path: /home/ada/Pictures/Trip/beach.png", "outside"],
    [new Error("forbidden path: /etc/passwd"), "outside"],
    [new ApiError("plugin:fs|read_file", "forbidden path: /srv/a.pdf"), "outside"],
    ["failed to open file at path: /home/ada/q3.pdf with error: Permission denied (os error 13)", "other"],
    ["failed to open file at path: /home/ada/gone.png with error: No such file or directory (os error 2)", "other"],
    ["failed to read file at path: /home/ada with error: Is a directory (os error 21)", "other"],
    ["Command plugin:fs|read_file not allowed by ACL", "other"],
    // The prefix only counts at the start.
    ["failed to read file at path: /tmp/forbidden path: x with error: I/O error", "other"],
    [undefined, "other"],
  ])("%s → %s", (error, want) => {
    expect(readFailureOf(error)).toBe(want);
  });
});
