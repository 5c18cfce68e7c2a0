// Native windows of the application under the test's X display (Xvfb),
// found and answered at the keyboard and mouse through xdotool, as a person
// would answer them.
import { execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { ARTIFACTS, sleep, waitFor } from "./harness.mjs";

const run = promisify(execFile);

// Ids of the windows titled exactly `title`; with `visible`, only those
// mapped on the screen. A window is titled before it is mapped, and one
// not yet mapped can take neither focus nor keys.
export async function windowsNamed(title, { visible = false } = {}) {
  try {
    const { stdout } = await run("xdotool", ["search", ...(visible ? ["--onlyvisible"] : []), "--name", `^${title}$`]);
    return stdout.trim().split("\n").filter(Boolean);
  } catch {
    return []; // xdotool answers 1 when nothing matches
  }
}

// Gives the window `id` the keyboard focus. The X server refuses it
// (BadMatch) until the window is viewable, which can trail its search hit.
export async function focusWindow(id) {
  await waitFor(`window ${id} to take the focus`, async () => {
    await run("xdotool", ["windowfocus", "--sync", id]);
    return true;
  });
}

// The whole X screen: the native dialogs are not part of the web view's
// own screenshot.
export async function screenGrab(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await run("import", ["-window", "root", file]).catch((error) => console.log(`no screen grab: ${error}`));
  return file;
}

// Waits for a window titled `title` that was not among `known`, grabs the
// screen, answers it and waits for it to close. A question has two buttons,
// "no" left of "yes", each half as wide as the dialog along its bottom edge,
// and is answered by a click; a notice ("ok") has one, taken with Return.
export async function answerDialog(title, button, { known = [], shot } = {}) {
  const id = await waitFor(`a dialog "${title}"`, async () => (await windowsNamed(title, { visible: true })).find((w) => !known.includes(w)), {
    timeout: 30000,
  });
  await focusWindow(id);
  await sleep(400);
  if (shot) await screenGrab(shot);
  if (button === "ok") {
    await run("xdotool", ["key", "--clearmodifiers", "Return"]);
    await waitFor(`the dialog "${title}" to close`, async () => !(await windowsNamed(title)).includes(id), { timeout: 10000 });
    return;
  }
  const { stdout } = await run("xdotool", ["getwindowgeometry", id]);
  const [, width, height] = /Geometry: (\d+)x(\d+)/.exec(stdout).map(Number);
  const x = Math.round(button === "yes" ? (width * 3) / 4 : width / 4);
  await run("xdotool", ["mousemove", "--window", id, String(x), String(height - 12), "click", "1"]);
  await waitFor(`the dialog "${title}" to close`, async () => !(await windowsNamed(title)).includes(id), { timeout: 10000 });
}

// Types `file` into the GTK file chooser titled `title` and accepts it (the
// chooser completes typed paths asynchronously, so Return is repeated until
// the dialog is gone).
export async function answerFileDialog(title, file) {
  const id = await waitFor(`the file dialog "${title}"`, async () => (await windowsNamed(title, { visible: true })).pop(), { timeout: 20000 });
  await focusWindow(id);
  await sleep(300);
  await run("xdotool", ["key", "--clearmodifiers", "ctrl+l"]);
  await sleep(300);
  await run("xdotool", ["type", "--delay", "15", file]);
  for (let attempt = 0; attempt < 6; attempt++) {
    await sleep(700);
    if (!(await windowsNamed(title)).length) return;
    await run("xdotool", ["windowfocus", "--sync", id]).catch(() => {});
    await run("xdotool", ["key", "Return"]);
  }
}
