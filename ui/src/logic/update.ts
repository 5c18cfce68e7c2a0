// The update check, started only by the Settings button.
import { Channel } from "../bridge";
import { asClause, reasonOf } from "../api/errors";
import { formatSize } from "./preview";
import { dialogAsk, processRestart, updaterCheck, updaterDownloadAndInstall, type DownloadEvent } from "../api/platform";

// How far the download is: bytes so far and the size the server announced
// (null when it named none).
export interface DownloadProgress {
  downloaded: number;
  total: number | null;
}

// Folds one message of the download's channel into the progress.
export function nextProgress(progress: DownloadProgress, message: DownloadEvent): DownloadProgress {
  if (message.event === "Started") {
    const total = message.data.contentLength;
    return { downloaded: 0, total: typeof total === "number" && total > 0 ? total : null };
  }
  if (message.event === "Progress") return { ...progress, downloaded: progress.downloaded + message.data.chunkLength };
  return progress.total === null ? progress : { ...progress, downloaded: progress.total };
}

// The fraction done, null when the size is unknown.
export function progressFraction(p: DownloadProgress): number | null {
  return p.total ? Math.min(1, p.downloaded / p.total) : null;
}

// "1.5 MB of 4.0 MB (37 %)", or the bytes alone without a size.
export function progressText(p: DownloadProgress): string {
  const fraction = progressFraction(p);
  if (fraction === null || p.total === null) return `${formatSize(p.downloaded)} downloaded`;
  return `${formatSize(p.downloaded)} of ${formatSize(p.total)} (${Math.floor(fraction * 100)} %)`;
}

export async function checkForUpdates(onProgress?: (progress: DownloadProgress | null) => void): Promise<boolean> {
  console.info("🔍 Checking for updates...");
  let update;
  try {
    update = await updaterCheck();
  } catch (error) {
    console.error("❌ Update check failed:", reasonOf(error));
    await dialogAsk({
      message: "Failed to check for updates. Please check your internet connection.",
      title: "Update Check Failed",
      kind: "error",
      yesButtonLabel: "OK",
    }).catch(() => false);
    return false;
  }
  if (!update) {
    console.info("✓ Already on latest version");
    await dialogAsk({ message: "You are on the latest version! 🎉", title: "No Update Available", kind: "info", yesButtonLabel: "OK" }).catch(() => false);
    return false;
  }
  console.info(`🆕 Update to ${update.version} available`);
  const yes = await dialogAsk({
    title: "Update Available",
    kind: "info",
    yesButtonLabel: "Update Now",
    noButtonLabel: "Later",
    message: `A new version (${update.version}) is available!\n\n${update.body || "See release notes on GitHub."}`,
  }).catch(() => false);
  if (!yes) {
    console.info("⏭️ User skipped update");
    return false;
  }
  try {
    let progress: DownloadProgress = { downloaded: 0, total: null };
    onProgress?.(progress);
    const channel = new Channel<DownloadEvent>((message) => {
      progress = nextProgress(progress, message);
      onProgress?.(progress);
    });
    try {
      await updaterDownloadAndInstall(update.rid, channel);
    } finally {
      channel.close();
    }
    await processRestart();
    return true;
  } catch (error) {
    // How far the download got stays in view while the failure is told.
    await dialogAsk({
      title: "Update Failed",
      message: `The update could not be installed: ${asClause(reasonOf(error))}`,
      kind: "error",
      yesButtonLabel: "OK",
    }).catch(() => false);
    onProgress?.(null);
    return false;
  }
}
