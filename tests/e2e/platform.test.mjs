// Platform services end to end: a native open dialog answered the way a
// person would (keyboard input under the test's X display), then file reads
// through the file-system scope that the pick widened.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";
import { AppSession, ARTIFACTS, waitFor } from "./harness.mjs";

const run = promisify(execFile);

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Types `file` into the GTK file chooser titled `title` and accepts it, as a
// person at the keyboard would. The chooser completes typed paths
// asynchronously, so each step waits a moment and Return is repeated until
// the dialog is gone.
async function answerFileDialog(title, file) {
  const { stdout } = await run("xdotool", ["search", "--sync", "--name", `^${title}$`], {
    timeout: 20000,
  });
  const id = stdout.trim().split("\n").pop();
  await run("xdotool", ["windowfocus", "--sync", id]);
  await pause(300);
  await run("xdotool", ["key", "--clearmodifiers", "ctrl+l"]);
  await pause(300);
  await run("xdotool", ["type", "--delay", "15", file]);
  for (let attempt = 0; attempt < 5; attempt++) {
    await pause(700);
    const open = await run("xdotool", ["search", "--name", `^${title}$`]).then(
      () => true,
      () => false,
    );
    if (!open) return;
    await run("xdotool", ["windowfocus", "--sync", id]).catch(() => {});
    await run("xdotool", ["key", "Return"]);
  }
}

describe("platform services", () => {
  let app;

  before(async () => {
    app = await new AppSession().start();
    await waitFor("the page bridge", async () => (await app.invoke("plugin:app|version")).ok);
  });

  after(async () => {
    try {
      mkdirSync(ARTIFACTS, { recursive: true });
      writeFileSync(
        path.join(ARTIFACTS, "platform-final.png"),
        Buffer.from(await app.driver.takeScreenshot(), "base64"),
      );
    } catch (error) {
      console.log(`no screenshot: ${error}`);
    }
    await app?.stop();
  });

  it("answers the version and refuses what the rights do not grant", async () => {
    assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: "0.7.1" });
    assert.deepEqual(await app.invoke("plugin:fs|write_file", { path: "/tmp/x" }), {
      ok: false,
      error: "Command plugin:fs|write_file not allowed by ACL",
    });
    assert.deepEqual(await app.invoke("plugin:deep-link|get_current"), {
      ok: false,
      error: "Command plugin:deep-link|get_current not allowed by ACL",
    });
  });

  it("reads a file picked in the open dialog and refuses one outside the scope", async () => {
    const folder = path.join(app.home, "projects", "deep");
    mkdirSync(folder, { recursive: true });
    const picked = path.join(folder, "picked.txt");
    const other = path.join(folder, "other.txt");
    writeFileSync(picked, "picked content");
    writeFileSync(other, "not picked");

    const before = await app.invoke("plugin:fs|read_file", { path: picked });
    assert.deepEqual(before, { ok: false, error: `forbidden path: ${picked}` });

    const answer = app.invoke("plugin:dialog|open", {
      options: { title: "Select files to attach", multiple: true, directory: false },
    });
    await answerFileDialog("Select files to attach", picked);
    assert.deepEqual(await answer, { ok: true, value: [picked] });

    const read = await app.invoke("plugin:fs|read_file", { path: picked });
    assert.equal(read.ok, true, JSON.stringify(read));
    assert.equal(Buffer.from(read.value, "base64").toString("utf8"), "picked content");

    const refused = await app.invoke("plugin:fs|read_file", { path: other });
    assert.deepEqual(refused, { ok: false, error: `forbidden path: ${other}` });
  });
});
