// Attachments from folders the compiled file scope does not reach (two below
// home), in the real window against the loopback fakes: attached through the
// file dialog and sent, then the application quit and started again on the
// same data folder. The chip's thumbnail and both previews still show; a
// removed resource's file is refused again. Files a page script merely names
// are refused, before and after the restart. Another local account, signed
// in after the first one in the same run, reaches none of the first one's
// files: not listed, not opened, not read, not removed.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, beforeEach, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { answerDialog, answerFileDialog, windowsNamed } from "./dialogs.mjs";
import { makePdf, makePng } from "./files.mjs";
import { chatPage, scratchDir, settlePage, skipOnboarding, startApp, startWithFakes, stopAll, useAtHelpDesk, useWithoutAccount, waitFor } from "./harness.mjs";

const run = promisify(execFile);
const MESSAGE = "Two files from the trip.";
const NOT_CHOSEN = "This file was not chosen in the file dialog or dropped on the window: ";
const HELP_DESK_DOC = "help-desk-knowledge.md";

describe("attachments after a restart", () => {
  let fakes;
  let app;
  const home = scratchDir("attachments");
  const beach = path.join(home, "Pictures", "Trip", "beach.png");
  const report = path.join(home, "Documents", "Reports", "q3.pdf");
  const draft = path.join(home, "Documents", "Drafts", "notes.txt");
  // What a page script might name: a private key, a binary two folders
  // below home.
  const named = [path.join(home, ".ssh", "id_ed25519"), path.join(home, "Archive", "2023", "photo.bin")];

  before(async () => {
    for (const [file, bytes] of [
      [beach, makePng()],
      [report, makePdf()],
      [draft, "Only in a draft.\n"],
      [named[0], "-----BEGIN OPENSSH PRIVATE KEY-----\n"],
      [named[1], Buffer.from([0, 1, 2, 255])],
    ]) {
      mkdirSync(path.dirname(file), { recursive: true });
      writeFileSync(file, bytes);
    }
    ({ fakes, app } = await startWithFakes({ home }));
    const h = chatPage(app);
    await useAtHelpDesk(app, h, "Ada", "ada@example.test");
  });

  beforeEach(() => settlePage(app));

  after(async () => {
    await stopAll(app, fakes);
  });

  // The sent message's chips: label → whether it shows a PNG thumbnail.
  const sentChips = () =>
    waitFor("both chips of the sent message, the image's with its thumbnail", async () => {
      const seen = await app.driver.executeScript(`
        return [...document.querySelectorAll(".item-user .sent-chips button")].map((b) => ({
          label: b.getAttribute("aria-label"), thumb: !!b.querySelector("img.chip-thumb[src^='data:image/png']") }));`);
      return seen.length === 2 && seen.some((c) => c.thumb) ? seen : null;
    });

  async function closePreview(h) {
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await h.waitGone("[role=dialog]");
  }

  // Both previews show the files themselves: the image at its size, the PDF
  // page painted.
  async function previewsShow(h, shot) {
    await h.click("Preview beach.png", { within: "//*[contains(@class,'sent-chips')]" });
    const img = await h.find(".preview img.preview-image", 30000);
    await waitFor("the image to load", () =>
      app.driver.executeScript("const i = arguments[0]; return i.complete && i.naturalWidth === 96 && i.naturalHeight === 64;", img),
    );
    if (shot) await app.screenshot(`${shot}-image`);
    await closePreview(h);
    await h.click("Preview q3.pdf", { within: "//*[contains(@class,'sent-chips')]" });
    await h.find(".preview canvas[data-painted='1']", 30000);
    assert.match(await h.text(".preview"), /Page 1 \/ 1/);
    if (shot) await app.screenshot(`${shot}-pdf`);
    await closePreview(h);
  }

  // A page script adding the named files and reading them: refused.
  async function namedFilesRefused(when) {
    for (const file of named) {
      assert.deepEqual(await app.invoke("add_or_get_resource", { filePath: file }), { ok: false, error: NOT_CHOSEN + file }, when);
      assert.deepEqual(await app.invoke("plugin:fs|read_file", { path: file }), { ok: false, error: `forbidden path: ${file}` }, when);
    }
  }

  it("attached from two folders below home, the files still preview after a restart; removed, the file is refused again", async () => {
    let h = chatPage(app);
    // Outside the compiled scope before anything is attached.
    assert.deepEqual(await app.invoke("plugin:fs|read_file", { path: beach }), { ok: false, error: `forbidden path: ${beach}` });
    await namedFilesRefused("first run");

    for (const file of [beach, report]) {
      await h.click("Attach files");
      await answerFileDialog("Select files to attach", file);
      await h.button(`Preview ${path.basename(file)}`);
    }
    await h.send(MESSAGE);
    await waitFor("the answer", async () => (await h.items()).some((i) => i.text.includes("Hello from the fake model.")), { timeout: 20000 });
    await h.idle();
    assert.deepEqual((await sentChips()).map((c) => c.label).sort(), ["Preview beach.png", "Preview q3.pdf"]);
    await previewsShow(h);

    // Quit and start again on the same data folder: the picks of the first
    // process are gone, the user's resources are not.
    await app.stop();
    app = await startApp(fakes, { home });
    h = chatPage(app);
    await h.waitView("app");
    await h.openConversation(MESSAGE);
    const chips = await sentChips();
    assert.equal(chips.find((c) => c.label === "Preview beach.png")?.thumb, true, "the image chip has its thumbnail after the restart");
    await app.screenshot("attachments-chips-after-restart");
    await previewsShow(h, "attachments-preview-after-restart");
    await namedFilesRefused("after the restart");

    // Removed from the resources: the file is outside the scope again.
    const list = await app.invoke("list_resources", { filter: { Recent: { limit: 100 } } });
    const png = list.value.find((r) => r.name === "beach.png");
    assert.equal((await app.invoke("remove_resource", { resourceId: png.id })).ok, true);
    assert.deepEqual(await app.invoke("plugin:fs|read_file", { path: beach }), { ok: false, error: `forbidden path: ${beach}` });
    const pdf = await app.invoke("plugin:fs|read_file", { path: report });
    assert.equal(pdf.ok, true, JSON.stringify(pdf).slice(0, 200));
  });

  it("another local account signed in after the first one neither lists, opens, reads nor removes the first one's files", async () => {
    const h = chatPage(app);
    // Ada's draft holds a file she chose in this run; the report she sent.
    await h.newChat();
    await h.click("Attach files");
    await answerFileDialog("Select files to attach", draft);
    await h.button("Preview notes.txt");
    // Every user's list holds the Help Desk's document besides their own.
    const listed = (await app.invoke("list_resources", { filter: null })).value;
    assert.deepEqual(listed.map((r) => r.name).sort(), [HELP_DESK_DOC, "notes.txt", "q3.pdf"]);
    const hers = listed.filter((r) => r.name !== HELP_DESK_DOC);

    await h.click("Settings");
    await h.click("Sign out");
    await useWithoutAccount(h, "Bo", "bo@example.test");
    await skipOnboarding(app, h);
    await h.click("Resources");
    await h.waitText(".page", HELP_DESK_DOC);
    await app.screenshot("attachments-resources-another-account");
    const his = await app.invoke("list_resources", { filter: null });
    assert.deepEqual(his.ok && his.value.map((r) => r.name), [HELP_DESK_DOC], JSON.stringify(his).slice(0, 300));
    for (const file of [draft, report]) {
      assert.deepEqual(await app.invoke("open_file_external", { filePath: file }), { ok: false, error: NOT_CHOSEN + file });
      assert.deepEqual(await app.invoke("read_file_content", { filePath: file }), { ok: false, error: NOT_CHOSEN + file });
      assert.deepEqual(await app.invoke("plugin:fs|read_file", { path: file }), { ok: false, error: `forbidden path: ${file}` });
    }
    // Removing them answers as for an id he has no file of, and takes
    // nothing from her.
    for (const r of hers) {
      assert.deepEqual(await app.invoke("remove_resource", { resourceId: r.id }), { ok: true, value: null });
      const still = await app.invoke("get_resource", { resourceId: r.id });
      assert.equal(still.ok && still.value.is_available, true, JSON.stringify(still));
    }
  });
});

// A file sent with a message and then removed from the resources: its chip
// names it, in the session that removed it and after a restart, when the
// page has never seen its record.
describe("a removed file's chip after a restart", () => {
  let fakes;
  let app;
  const home = scratchDir("removed-chip");
  const report = path.join(home, "Documents", "Reports", "q3.pdf");
  const MESSAGE_GONE = "The quarter's report.";
  const GONE = "q3.pdf is no longer available";

  before(async () => {
    mkdirSync(path.dirname(report), { recursive: true });
    writeFileSync(report, makePdf());
    ({ fakes, app } = await startWithFakes({ home }));
    await useAtHelpDesk(app, chatPage(app), "Cy", "cy@example.test");
  });

  after(async () => {
    await stopAll(app, fakes);
  });

  it("reads \"q3.pdf is no longer available\" once removed, and again after the application started anew", async () => {
    let h = chatPage(app);
    await h.click("Attach files");
    await answerFileDialog("Select files to attach", report);
    await h.button("Preview q3.pdf");
    await h.send(MESSAGE_GONE);
    await waitFor("the answer", async () => (await h.items()).some((i) => i.text.includes("Hello from the fake model.")), { timeout: 20000 });
    await h.idle();
    await h.button("Preview q3.pdf", { within: "//*[contains(@class,'sent-chips')]" });

    await h.click("Resources");
    await h.find("tr[data-resource='q3.pdf']");
    const known = await windowsNamed("Quillmar Tandemix");
    await h.click("Delete q3.pdf");
    await answerDialog("Quillmar Tandemix", "yes", { known });
    await h.waitGone("tr[data-resource='q3.pdf']");
    await h.openConversation(MESSAGE_GONE);
    await h.waitText(".item-user .sent-chips", GONE);

    await app.stop();
    app = await startApp(fakes, { home });
    h = chatPage(app);
    await h.waitView("app");
    await h.openConversation(MESSAGE_GONE);
    await h.waitText(".item-user .sent-chips", GONE);
    assert.equal(await app.driver.executeScript("return document.querySelectorAll('.sent-chips button').length"), 0, "the chip opens nothing");
    console.log(`screenshot: ${await app.screenshot("attachments-removed-chip-after-restart")}`);
  });
});

// A file dragged with the mouse from another program's window (run.sh's
// TANDEMIX_DRAG_SOURCE) onto the main window: the drop travels X's
// drag-and-drop protocol between two processes, as one from a file manager
// does. The page shows the drop target while the file is over the window,
// the composer takes the file, the native side lets the page read it, and
// the model gets it with the message.
describe("a file dropped from another program", () => {
  let fakes;
  let app;
  let source;
  let dragged = false;
  const home = scratchDir("dropped");
  const file = path.join(home, "Documents", "Field", "notes-from-the-field.txt");
  const TEXT = "Seen at the field: three herons.";

  before(async () => {
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, `${TEXT}\n`);
    ({ fakes, app } = await startWithFakes({ home }));
    await useAtHelpDesk(app, chatPage(app), "Dee", "dee@example.test");
  });

  after(async () => {
    source?.kill();
    await stopAll(app, fakes);
  });

  it("shows the drop target while over the window, attaches the file on release, and sends it", async () => {
    const h = chatPage(app);
    assert.deepEqual(await app.invoke("read_file_content", { filePath: file }), { ok: false, error: NOT_CHOSEN + file });

    const program = process.env.TANDEMIX_DRAG_SOURCE;
    assert.ok(program, "run.sh names the drag source program");
    source = spawn(program, [file, "1220", "860"], { stdio: ["ignore", "pipe", "inherit"] });
    source.stdout.on("data", (chunk) => (dragged ||= String(chunk).includes("dragged")));
    const from = await waitFor("the drag source's window", async () => (await windowsNamed("Drag source", { visible: true }))[0], { timeout: 20000 });
    const [main] = await windowsNamed("Quillmar Tandemix", { visible: true });
    const position = async (id) => {
      const { stdout } = await run("xdotool", ["getwindowgeometry", id]);
      const [, x, y, width, height] = /Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)/s.exec(stdout).map(Number);
      return { x, y, width, height };
    };
    const a = await position(from);
    const b = await position(main);
    const start = [a.x + a.width / 2, a.y + a.height / 2];
    const end = [b.x + b.width / 2, b.y + b.height / 2];
    await run("xdotool", ["mousemove", ...start.map((v) => String(Math.round(v))), "mousedown", "1"]);
    // Small steps, as a hand moves: GTK starts a drag past its threshold and
    // follows the pointer from window to window.
    for (let step = 1; step <= 20; step++) {
      const at = start.map((v, i) => String(Math.round(v + ((end[i] - v) * step) / 20)));
      await run("xdotool", ["mousemove", ...at]);
    }
    await h.waitText("body", "Drop files to attach");
    await run("xdotool", ["mouseup", "1"]);
    await h.button("Preview notes-from-the-field.txt");
    await waitFor("the drag to end in the other program", () => dragged);
    const read = await app.invoke("read_file_content", { filePath: file });
    assert.equal(read.ok, true, JSON.stringify(read).slice(0, 200));
    console.log(`screenshot: ${await app.screenshot("attachments-dropped-from-another-program")}`);

    await h.send("What did I see?");
    await waitFor("the answer", async () => (await h.items()).some((i) => i.text.includes("Hello from the fake model.")), { timeout: 20000 });
    const sent = fakes.requests.filter((r) => r.url === "/anthropic/v1/messages").pop();
    assert.ok(sent?.body.includes(TEXT), "the model got the dropped file's text");
  });
});
