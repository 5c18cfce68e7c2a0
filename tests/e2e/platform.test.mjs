// Platform services end to end: a native open dialog answered the way a
// person would (keyboard input under the test's X display), then file reads
// through the file-system scope that the pick widened.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { answerFileDialog } from "./dialogs.mjs";
import { AppSession, waitFor, settlePage } from "./harness.mjs";

describe("platform services", () => {
  let app;
  beforeEach(() => settlePage(app));

  before(async () => {
    app = await new AppSession().start();
    await waitFor("the page bridge", async () => (await app.invoke("plugin:app|version")).ok);
  });

  after(async () => {
    try {
      await app.screenshot("platform-final");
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
