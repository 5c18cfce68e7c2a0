import { describe, expect, it } from "vitest";
import type { DownloadEvent } from "../api/platform";
import { nextProgress, progressFraction, progressText, type DownloadProgress } from "./update";

const MB = 1024 * 1024;

describe("update download progress", () => {
  it.each<[string, DownloadEvent[], DownloadProgress, string]>([
    ["nothing yet", [], { downloaded: 0, total: null }, "0 B downloaded"],
    [
      "chunks of a known size",
      [{ event: "Started", data: { contentLength: 4 * MB } }, { event: "Progress", data: { chunkLength: MB } }, { event: "Progress", data: { chunkLength: MB / 2 } }],
      { downloaded: 1.5 * MB, total: 4 * MB },
      "1.5 MB of 4.0 MB (37 %)",
    ],
    [
      "no size announced",
      [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 3 * MB } }],
      { downloaded: 3 * MB, total: null },
      "3.0 MB downloaded",
    ],
    [
      "a size of zero counts as unknown",
      [{ event: "Started", data: { contentLength: 0 } }, { event: "Progress", data: { chunkLength: 10 } }],
      { downloaded: 10, total: null },
      "10 B downloaded",
    ],
    [
      "a small file",
      [{ event: "Started", data: { contentLength: 47 } }, { event: "Progress", data: { chunkLength: 47 } }],
      { downloaded: 47, total: 47 },
      "47 B of 47 B (100 %)",
    ],
    [
      "kilobytes of megabytes",
      [{ event: "Started", data: { contentLength: 4 * MB } }, { event: "Progress", data: { chunkLength: 512 * 1024 } }],
      { downloaded: 512 * 1024, total: 4 * MB },
      "512.0 KB of 4.0 MB (12 %)",
    ],
    [
      "finished",
      [{ event: "Started", data: { contentLength: 2 * MB } }, { event: "Progress", data: { chunkLength: MB } }, { event: "Finished" }],
      { downloaded: 2 * MB, total: 2 * MB },
      "2.0 MB of 2.0 MB (100 %)",
    ],
  ])("%s", (_, events, progress, text) => {
    const folded = events.reduce(nextProgress, { downloaded: 0, total: null });
    expect(folded).toEqual(progress);
    expect(progressText(folded)).toBe(text);
  });

  it("never reports more than all of it", () => {
    expect(progressFraction({ downloaded: 5, total: 4 })).toBe(1);
    expect(progressFraction({ downloaded: 5, total: null })).toBeNull();
  });
});
