// The update check, started only by the Settings button.
import { Channel } from "../bridge";
import { reasonOf } from "../api/errors";
import { dialogAsk, processRestart, updaterCheck, updaterDownloadAndInstall, type DownloadEvent } from "../api/platform";

export async function checkForUpdates(onProgress?: (fraction: number) => void): Promise<boolean> {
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
    let total = 0;
    let done = 0;
    const channel = new Channel<DownloadEvent>((message) => {
      if (message.event === "Started") total = message.data.contentLength ?? 0;
      else if (message.event === "Progress") {
        done += message.data.chunkLength;
        onProgress?.(total ? done / total : 0);
      }
    });
    await updaterDownloadAndInstall(update.rid, channel);
    channel.close();
    await processRestart();
    return true;
  } catch (error) {
    await dialogAsk({
      title: "Update Failed",
      message: `The update could not be installed: ${reasonOf(error)}`,
      kind: "error",
      yesButtonLabel: "OK",
    }).catch(() => false);
    return false;
  }
}
