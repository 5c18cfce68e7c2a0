import { afterEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent } from "../api/platform";
import { FakeBridge } from "../test/fakeBridge";
import { checkForUpdates, nextProgress, progressFraction, progressText, type DownloadProgress } from "./update";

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
      "512 KB of 4.0 MB (12 %)",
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

describe("a failed update", () => {
  afterEach(() => vi.restoreAllMocks());

  it("is told in one sentence: the reason after the colon starts small and ends with a full stop", async () => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    const bridge = new FakeBridge().install();
    try {
      bridge
        .answer("plugin:updater|check", { rid: 3, currentVersion: "0.7.1", version: "0.7.2" })
        .answer("plugin:dialog|ask", true)
        .reject("plugin:updater|download_and_install", "Signature verification failed");
      expect(await checkForUpdates()).toBe(false);
      const asked = bridge.calls.filter((c) => c.cmd === "plugin:dialog|ask").map((c) => c.args);
      expect(asked.at(-1)).toMatchObject({
        title: "Update Failed",
        message: "The update could not be installed: signature verification failed.",
        kind: "error",
      });
    } finally {
      bridge.uninstall();
    }
  });
});
