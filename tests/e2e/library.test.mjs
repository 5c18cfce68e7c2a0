// The desk's library in the real window: a tool server run from an npm
// package (connected with its counts, deleted with its process), a saved
// prompt used through "/", files added through the native open dialog and
// previewed (a PDF page painted by pdfjs, an image), a stored credential
// revealed and deleted, and the update check against a loopback update
// server speaking the updater's manifest format. Native dialogs are answered
// at the keyboard under the test's X display (xdotool).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "node:http";
import { after, before, beforeEach, describe, it } from "node:test";
import { answerDialog, answerFileDialog, windowsNamed } from "./dialogs.mjs";
import { pageOf, skipOnboarding, startApp, stopAll, useWithoutAccount, waitFor, settlePage } from "./harness.mjs";
import { Fakes } from "./fakes.mjs";
import { makePdf, makePng } from "./files.mjs";
import { startRegistry } from "../fixtures/npm/registry.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const NPM_FIXTURES = path.join(here, "../fixtures/npm");
const EVERYTHING = "@modelcontextprotocol/server-everything";
const EVERYTHING_VERSION = JSON.parse(
  readFileSync(path.join(NPM_FIXTURES, "node_modules", EVERYTHING, "package.json"), "utf8"),
).version;

// ----- page helpers -----

const page = (app) => pageOf(app, { enableTimeout: 60000, textTimeout: 60000 });

// Resources' Add files, answered in the open dialog with `file`.
async function addFile(h, file) {
  await h.click("Add files");
  await answerFileDialog("Select files to add to resources", file);
}

// Processes whose working folder is `folder` and whose command line holds
// `fragment`: the tool server the application started runs in the user's
// home folder.
function processesIn(folder, fragment) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (readlinkSync(`/proc/${pid}/cwd`) !== folder) continue;
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
      if (cmd.includes(fragment)) found.push(`${pid} ${cmd}`);
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return found;
}

// ----- the update server -----

// A minisign signature file (Base64, as manifests carry it) that names the
// build's update key but whose signatures are random: verification must
// fail on the data, not on the key id.
function forgedSignature() {
  const keyLine = readFileSync(path.join(here, "fixtures/update-key.pub"), "utf8").trim().split("\n")[1];
  const keyId = Buffer.from(keyLine, "base64").subarray(2, 10);
  const text = [
    "untrusted comment: signature from minisign secret key",
    Buffer.concat([Buffer.from("ED"), keyId, randomBytes(64)]).toString("base64"),
    "trusted comment: timestamp:1765600000\tfile:quillmar-tandemix-0.8.0.tar.gz",
    randomBytes(64).toString("base64"),
    "",
  ].join("\n");
  return Buffer.from(text).toString("base64");
}

const PLATFORM = `linux-${execFileSync("uname", ["-m"], { encoding: "utf8" }).trim()}`;

// ----- the suite -----

describe("desk library", () => {
  let fakes;
  let registry;
  let app;
  beforeEach(() => settlePage(app));
  let deskId;
  const update = { mode: "none", archiveRequests: 0 };
  const archive = Buffer.from("not really a tar.gz, and the signature says so");

  before(async () => {
    fakes = await new Fakes().start();
    fakes.handlers["/update/"] = (req, res, url) => {
      if (url.pathname === "/update/archive.tar.gz") {
        update.archiveRequests++;
        res.writeHead(200, { "content-type": "application/octet-stream", "content-length": archive.length });
        return res.end(archive);
      }
      if (update.mode === "none") {
        res.writeHead(204);
        return res.end();
      }
      const manifest = {
        version: "0.8.0",
        notes: "Faster previews.",
        pub_date: "2026-12-01T10:00:00Z",
        platforms: { [PLATFORM]: { url: `${fakes.origin}/update/archive.tar.gz`, signature: forgedSignature() } },
      };
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify(manifest));
    };
    registry = await startRegistry();
    app = await startApp(fakes, {
      prepare(app) {
        // npm installs the pinned reference server from the fixtures' own
        // install, served on a loopback registry named in the application's
        // npm config, so nothing is fetched from outside.
        const npmFolder = path.join(app.env.XDG_DATA_HOME, "Quillmar Tandemix");
        mkdirSync(npmFolder, { recursive: true });
        writeFileSync(path.join(npmFolder, "npmrc"), `registry=${registry.url}\n`);
        // A stored server starts in the application's current folder, which
        // the application takes over from the driver: the home folder, as
        // for a launch from the desktop.
        process.chdir(app.home);
      },
    });
    const h = page(app);
    // Onboarding is not what this suite looks at.
    await useWithoutAccount(h, "Lena", "lena@example.test");
    await skipOnboarding(app, h);
    await h.waitText("nav[aria-label=Desks]", "Help Desk");
    deskId = (await app.invoke("get_desks")).value[0].id;
  });

  after(() => stopAll(app, fakes, registry));

  it("adds a tool server from an npm package: tested, connected with its counts", async () => {
    const h = page(app);
    await h.click("Tool servers");
    await h.click("New server");
    await h.type("#server-name", "Reference");
    await h.type("#server-package", `${EVERYTHING}@${EVERYTHING_VERSION}`);
    await h.click("Add variable");
    await h.type("[aria-label='Variables name 1']", "E2E_TOKEN");
    await h.type("[aria-label='Variables value 1']", "tok-3f9a-e2e");
    await h.click("Test connection");
    const passed = await h.waitText("[role=dialog]", "Connection works:", 90000);
    assert.match(passed, /[1-9]\d* tools/);
    await app.screenshot("library-server-tested");
    await h.click("Add server");
    const status = await h.waitText("[data-server='Reference'] .server-status", "Connected ·", 90000);
    assert.match(status, /Connected · [1-9]\d* tools · [1-9]\d* resources? · [1-9]\d* prompts?/);
    await h.waitGone("[role=dialog]", 60000);
    assert.ok(processesIn(app.home, EVERYTHING).length > 0, "the server runs in the home folder");
    const [stored] = (await app.invoke("mcp_list_servers", { deskId })).value;
    assert.equal(stored.command, "npx");
    assert.deepEqual(stored.args, ["-y", `${EVERYTHING}@${EVERYTHING_VERSION}`]);
    await h.click("Show 13 tools", { within: "//li[@data-server='Reference']" }).catch(async () => {
      // the count is the server's own; any "Show n tools" will do
      await (await h.find("[data-server='Reference'] .link-btn")).click();
    });
    await h.waitText("[data-server='Reference'] .tool-list", "echo");
    assert.equal(await h.text("[data-server='Reference'] .hint.mono"), `npx -y ${EVERYTHING}@${EVERYTHING_VERSION}`);
    await app.screenshot("library-server-connected");
  });

  it("uses a saved prompt through \"/\": its text goes into the input with the first placeholder selected", async () => {
    const h = page(app);
    await h.click("Prompts");
    await h.click("Create Prompt");
    await h.type("#prompt-title", "Weekly summary");
    await h.type("#prompt-content", "Summarise {topic} for {audience} in three bullets.");
    await h.waitText("[aria-label=Placeholders]", "{audience}");
    await app.screenshot("library-prompt-dialog");
    await h.click("Create");
    await h.waitText("[data-prompt='Weekly summary']", "{topic}");
    await app.screenshot("library-prompts");

    // Back to the open conversation.
    await (await h.find("nav[aria-label=Conversations] [aria-current], nav[aria-label=Conversations] button")).click();
    const input = await h.find("#message-input");
    await input.click();
    await input.sendKeys("/");
    const search = await h.find("input[role=combobox][aria-label='Search prompts']");
    await search.sendKeys("week");
    await h.waitText("[role=listbox][aria-label=Prompts]", "Weekly summary");
    await app.screenshot("library-prompt-picker");
    await search.sendKeys("\uE007"); // Enter
    await h.waitGone("input[role=combobox]");
    const state = await waitFor("the prompt in the input", async () => {
      const s = await app.driver.executeScript(
        "const t = document.getElementById('message-input'); return {value: t.value, start: t.selectionStart, end: t.selectionEnd, focused: document.activeElement === t};",
      );
      return s.value && s.focused && s.end > s.start ? s : null;
    });
    assert.equal(state.value, "Summarise {topic} for {audience} in three bullets.");
    assert.equal(state.value.slice(state.start, state.end), "{topic}");
    // The usage event counts the placeholders and says it came through "/".
    const used = await waitFor("the prompt_used event", async () =>
      fakes.requests.find((r) => r.url.includes("analytics") && r.body.includes("prompt_used")),
    );
    assert.match(used.body, /"variable_count":\s*2/);
    assert.match(used.body, /"slash_command":\s*true/);
    assert.doesNotMatch(used.body, /Weekly summary/, "titles are never sent");
    await app.screenshot("library-prompt-used");
  });

  it("adds files through the open dialog and previews a PDF page and an image", async () => {
    const h = page(app);
    const folder = path.join(app.home, "Documents");
    mkdirSync(folder, { recursive: true });
    const pdf = path.join(folder, "brief.pdf");
    const png = path.join(folder, "swatch.png");
    writeFileSync(pdf, makePdf());
    writeFileSync(png, makePng());

    await h.click("Resources");
    for (const file of [pdf, png]) {
      await addFile(h, file);
      await h.waitText("table[aria-label=Resources]", path.basename(file));
    }
    await app.screenshot("library-resources");

    // pdfjs's data files come from our origin.
    const served = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      Promise.all(["/pdfjs/cmaps/UniJIS-UCS2-H.bcmap", "/pdfjs/standard_fonts/FoxitDingbats.pfb"].map(
        (u) => fetch(u).then(async (r) => r.ok ? (await r.arrayBuffer()).byteLength : -r.status)))
        .then(done, (e) => done(String(e)));`);
    assert.ok(Array.isArray(served) && served.every((n) => n > 1000), `served: ${JSON.stringify(served)}`);

    await h.click("Preview", { within: "//tr[@data-resource='brief.pdf']" });
    await h.find("canvas[data-painted='1']", 30000);
    const ink = await app.driver.executeScript(`
      const c = document.querySelector(".preview canvas");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let dark = 0, colored = 0;
      for (let i = 0; i < d.length; i += 4) {
        if (d[i + 3] === 0) continue;
        if (d[i] < 90 && d[i + 1] < 90 && d[i + 2] < 90) dark++;
        if (d[i + 2] > 100 && d[i] < 90) colored++;
      }
      return {dark, colored, w: c.width, h: c.height};`);
    assert.ok(ink.colored > 1000, `the filled band is painted: ${JSON.stringify(ink)}`);
    assert.ok(ink.dark > 200, `the text is painted: ${JSON.stringify(ink)}`);
    assert.match(await h.text(".preview"), /Page 1 \/ 1/);
    await app.screenshot("library-preview-pdf");
    await h.click("Close preview");
    await h.waitGone(".preview");

    await h.click("Preview", { within: "//tr[@data-resource='swatch.png']" });
    const img = await h.find(".preview img.preview-image", 30000);
    await waitFor("the image to load", () => app.driver.executeScript("const i = arguments[0]; return i.complete && i.naturalWidth === 96 && i.naturalHeight === 64;", img));
    assert.match(await img.getAttribute("src"), /^data:image\/png;base64,/);
    await app.screenshot("library-preview-image");
    await h.click("Close preview");
    await h.waitGone(".preview");
  });

  it("a file deleted from disk says so when opened outside, and its row reads Missing", async () => {
    const h = page(app);
    const file = path.join(app.home, "Documents", "report-00.txt");
    writeFileSync(file, "figures\n");
    await addFile(h, file);
    const row = "//tr[@data-resource='report-00.txt']";
    await h.waitText("table[aria-label=Resources]", "report-00.txt");
    rmSync(file);
    await h.click("Open in system viewer", { within: row });
    const said = await waitFor("the toast", async () =>
      app.driver.executeScript("return [...document.querySelectorAll('.toast')].map((t) => t.innerText).find((t) => t.includes('report-00.txt')) ?? null"),
    );
    assert.match(said, /report-00\.txt is no longer on disk/);
    assert.doesNotMatch(said, /unexpected error/i);
    await h.waitText("tr[data-resource='report-00.txt']", "Missing");
    await app.screenshot("library-resource-missing");
  });

  it("a gone file's preview says so without its old size; written and added again, it has its size now", async () => {
    const h = page(app);
    const file = path.join(app.home, "Documents", "report-01.txt");
    writeFileSync(file, "nine byte");
    await addFile(h, file);
    const row = "tr[data-resource='report-01.txt']";
    await h.waitText(row, "9 B");
    const preview = "[role=dialog][aria-label='Preview of report-01.txt']";
    const closePreview = async () => {
      await (await h.find(`${preview} button[aria-label='Close preview']`)).click();
      await h.waitGone(preview);
    };

    rmSync(file);
    await (await h.find(`${row} button[aria-label='Preview report-01.txt']`)).click();
    const said = await h.waitText(preview, "report-01.txt is no longer on disk");
    assert.doesNotMatch(said, /File not found|9 B|Open in system viewer/);
    await app.screenshot("library-gone-file-preview");
    await closePreview();
    await h.waitText(row, "Missing");

    writeFileSync(file, "fifteen bytes!\n");
    await addFile(h, file);
    await waitFor("the row to read the size now, not Missing", async () => {
      const t = await h.text(row);
      return t.includes("15 B") && !t.includes("Missing") ? t : null;
    });
    await (await h.find(`${row} button[aria-label='Preview report-01.txt']`)).click();
    await h.waitText(preview, "fifteen bytes!");
    assert.match(await h.text(preview), /15 B/);
    await closePreview();
  });

  it("reveals a stored credential and deletes it after the confirmation", async () => {
    const h = page(app);
    await (await h.find("nav[aria-label=Workspace] button[aria-haspopup=menu]")).click();
    await h.click("Credentials");
    const row = "//tr[contains(@data-credential, 'E2E_TOKEN')]";
    await h.click("Reveal", { within: row });
    const shown = await waitFor("the revealed value", async () => {
      const t = await app.driver.executeScript("return document.querySelector(\"tr[data-credential*='E2E_TOKEN'] code\")?.innerText");
      return t || null;
    });
    assert.equal(shown, "tok-3f9a-e2e");
    await app.screenshot("library-credential-revealed");
    const known = await windowsNamed("Quillmar Tandemix");
    await h.click("Delete", { within: row });
    await answerDialog("Quillmar Tandemix", "yes", { known, shot: "library-credential-confirm" });
    await h.waitGone("tr[data-credential*='E2E_TOKEN']");
    const left = (await app.invoke("vault_list_credentials")).value;
    assert.equal(left.filter((c) => c.displayName.includes("E2E_TOKEN")).length, 0);
    await app.screenshot("library-credentials-after");
  });

  it("deletes the tool server: gone from the list, its process ended", async () => {
    const h = page(app);
    await h.click("Tool servers");
    await h.waitText("[data-server='Reference'] .server-status", "Connected ·");
    const known = await windowsNamed("Quillmar Tandemix");
    await h.click("Delete", { within: "//li[@data-server='Reference']" });
    await answerDialog("Quillmar Tandemix", "yes", { known });
    await h.waitText(".page", "No tool servers in this desk yet.");
    assert.deepEqual((await app.invoke("mcp_list_servers", { deskId })).value, []);
    await waitFor("the server process to end", async () => processesIn(app.home, EVERYTHING).length === 0, { timeout: 15000 });
    await app.screenshot("library-server-deleted");
  });

  it("checks for updates: none, a newer one put off, and one whose signature fails", async () => {
    const h = page(app);
    await h.click("Settings");
    const check = async () => {
      await h.click("Check for Updates");
      await h.button("Checking...");
    };

    update.mode = "none";
    await check();
    await answerDialog("No Update Available", "ok", { shot: "library-update-none" });
    await h.button("Check for Updates");
    // Focus is back on the button that asked.
    await waitFor("focus on Check for Updates", async () =>
      (await app.driver.executeScript("return document.activeElement?.innerText?.trim() ?? ''")) === "Check for Updates", { timeout: 5000 });

    update.mode = "newer";
    await check();
    await answerDialog("Update Available", "no", { shot: "library-update-available" });
    await h.button("Check for Updates");
    assert.equal(update.archiveRequests, 0, "Later downloads nothing");

    await check();
    await answerDialog("Update Available", "yes", { shot: "library-update-now" });
    // The download's progress stays in view while its failure is told.
    await waitFor("the failure to be told", async () => (await windowsNamed("Update Failed")).length > 0, { timeout: 30000 });
    assert.equal(await h.text("[data-key=update-progress-text]"), `${archive.length} B of ${archive.length} B (100 %)`);
    assert.equal(await app.driver.executeScript("return document.querySelector('#update-progress').value"), 1);
    await app.driver.executeScript("document.querySelector('#update-progress').scrollIntoView({block: 'center'})");
    await app.screenshot("library-update-progress");
    await answerDialog("Update Failed", "ok", { shot: "library-update-failed" });
    await h.waitGone("#update-progress");
    await h.button("Check for Updates");
    assert.equal(update.archiveRequests, 1);
    assert.equal(await h.view(), "app", "the application goes on");
  });

  // WebKit lets go of the context a page message arrives in once the page
  // has been quiet for a while; an answer that comes later still reaches it.
  it("shows the reason of a tool-server test answered only after a long quiet wait", async () => {
    const slow = createServer((req, res) =>
      setTimeout(() => {
        res.writeHead(500);
        res.end("slow");
      }, 12000),
    );
    await new Promise((resolve) => slow.listen(0, "127.0.0.1", resolve));
    try {
      const h = page(app);
      await h.click("Tool servers");
      await h.click("New server");
      await h.type("#server-name", "Slow");
      await (await h.find("input[name=server-kind]:not(:checked)")).click();
      await h.type("#server-url", `http://127.0.0.1:${slow.address().port}/mcp`);
      await h.click("Test connection");
      // A rejected test carries its text alone: shown as sent.
      const reason = await h.waitText("[role=dialog] [role=alert]", "HTTP 500", 40000);
      assert.match(reason, /^Failed to establish HTTP connection: .*HTTP 500 Internal Server Error/);
      assert.equal(await h.enabled("Add server"), false);
      await app.screenshot("library-server-slow-test");
      await h.click("Cancel");
      assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: "0.7.1" });
    } finally {
      slow.closeAllConnections();
      slow.close();
    }
  });
});
