// What the screens show of files and failures, in the real window against
// the loopback fakes: a sent message's attachment chips (live and after a
// reload) and the previews they open, the Help Desk documents' previews, the
// PDF failure view's way out to the system viewer, and a rejected command
// shown by its class (a banner, or in place of a list that failed; the native text under Details).
import assert from "node:assert/strict";
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { APP, chatPage, scratchDir, settlePage, shootBothSizes, startWithFakes, stopAll, useAtHelpDesk, waitFor } from "./harness.mjs";

const shoot = (app, name) => shootBothSizes(app, `screens-${name}`, () => chatPage(app).horizontalOverflow([".dialog"]));

// A 2×2 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);

describe("screens: attachment chips, previews and rejections", () => {
  let fakes;
  let app;
  beforeEach(() => settlePage(app));
  // The user's files live in their home folder; the resource folder is the
  // installed one's runtime with a Help Desk document beside it.
  const home = scratchDir("screens");
  const folder = path.join(home, "Documents");
  const resources = path.join(home, "resources");

  before(async () => {
    mkdirSync(folder, { recursive: true });
    mkdirSync(path.join(resources, "help-desk", "docs"), { recursive: true });
    symlinkSync(path.join(path.dirname(APP), "resources", "nodejs"), path.join(resources, "nodejs"));
    writeFileSync(path.join(resources, "help-desk", "docs", "help-desk-knowledge.md"), "# Getting started\n\nAsk the Help Desk.\n");
    ({ fakes, app } = await startWithFakes({ home, env: { TANDEMIX_RESOURCE_DIR: resources } }));
    const h = chatPage(app);
    await useAtHelpDesk(app, h, "Ada", "ada@example.test");
  });

  after(async () => {
    await stopAll(app, fakes);
  });

  // Adds files to the resources and attaches each through the composer's
  // resource picker.
  async function attach(h, files) {
    for (const [name, bytes] of files) {
      writeFileSync(path.join(folder, name), bytes);
      const added = await app.invoke("add_or_get_resource", { filePath: path.join(folder, name) });
      assert.equal(added.ok, true, JSON.stringify(added));
    }
    for (const [name] of files) {
      await h.click("Attach from resources");
      const search = await h.find("input[role=combobox]");
      await search.sendKeys(name);
      await waitFor(`${name} in the picker`, async () => (await h.text("#picker-list")).includes(name));
      await search.sendKeys(Key.ENTER);
      await h.button(`Preview ${name}`);
    }
  }

  const previewOpens = async (h, name, body) => {
    await h.find(`[role=dialog][aria-label=${JSON.stringify(`Preview of ${name}`)}] ${body}`);
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await h.waitGone("[role=dialog]");
  };

  it("a sent message shows a chip per attachment, live and after a reload, and each opens its preview", async () => {
    const h = chatPage(app);
    const message = "Two files for you.";
    await attach(h, [
      ["notes.txt", "first line\nsecond line\n"],
      ["dot.png", PNG],
    ]);
    await h.send(message);
    await waitFor("the answer", async () => (await h.items()).some((i) => i.text.includes("Hello from the fake model.")), { timeout: 20000 });
    await h.idle();

    const check = async (when) => {
      const chips = await waitFor(`two chips (${when})`, async () => {
        const seen = await app.driver.executeScript(`
          return [...document.querySelectorAll(".item-user .sent-chips button")].map((b) => ({
            label: b.getAttribute("aria-label"), thumb: !!b.querySelector("img.chip-thumb[src^='data:image/png']") }));`);
        return seen.length === 2 && seen.some((c) => c.thumb) ? seen : null;
      });
      assert.deepEqual(chips.map((c) => c.label).sort(), ["Preview dot.png", "Preview notes.txt"], when);
      assert.equal(chips.find((c) => c.label === "Preview dot.png").thumb, true, `${when}: the image chip has a thumbnail`);
      await h.click("Preview notes.txt", { within: "//*[contains(@class,'sent-chips')]" });
      await previewOpens(h, "notes.txt", ".preview-text");
      await h.click("Preview dot.png", { within: "//*[contains(@class,'sent-chips')]" });
      await previewOpens(h, "dot.png", "img.preview-image");
    };
    await check("live");
    await shoot(app, "sent-chips");
    await app.driver.navigate().refresh();
    await h.waitView("app");
    await h.openConversation(message);
    await check("after a reload");

    // A resource deleted since reads as gone, by the name its message
    // kept, and opens nothing.
    const list = await app.invoke("list_resources", { filter: { Recent: { limit: 100 } } });
    const png = list.value.find((r) => r.name === "dot.png");
    assert.equal((await app.invoke("remove_resource", { resourceId: png.id })).ok, true);
    await app.driver.navigate().refresh();
    await h.waitView("app");
    await h.openConversation(message);
    await h.waitText(".item-user .sent-chips", "dot.png is no longer available");
  });

  it("the composer's chips, the context panel's files and the Help Desk documents open the preview", async () => {
    const h = chatPage(app);
    await h.newChat();
    const docs = await waitFor("the Help Desk documents", async () => {
      const labels = await app.driver.executeScript(
        "return [...document.querySelectorAll('.empty .badge-btn')].map((b) => b.getAttribute('aria-label'))",
      );
      return labels.length ? labels : null;
    });
    await h.click(docs[0]);
    await h.find("[role=dialog].preview");
    await shoot(app, "help-desk-document");
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await h.waitGone("[role=dialog]");

    await attach(h, [["todo.md", "# To do\n\n- write\n"]]);
    await h.click("Preview todo.md");
    await previewOpens(h, "todo.md", ".preview-body");
    await h.send("A list.");
    await h.idle();
    // The conversation's files are read when it opens.
    await h.newChat();
    await h.openConversation("A list.");
    await h.click("Context panel");
    try {
      await h.click("Preview todo.md", { within: "//aside[contains(@class,'context-panel')]" });
      await previewOpens(h, "todo.md", ".preview-body");
    } finally {
      await h.click("Context panel");
    }
  });

  it("an unreadable PDF shows the failure and a button that opens it in the system viewer", async () => {
    const h = chatPage(app);
    const file = path.join(folder, "report.pdf");
    writeFileSync(file, "%PDF-1.4\n");
    const added = await app.invoke("add_or_get_resource", { filePath: file });
    assert.equal(added.ok, true, JSON.stringify(added));
    // Still on disk by its name, but no longer a file that reads (a folder
    // in its place): the read fails. (A file gone from disk says so by its
    // own sentence instead; library.test.mjs.)
    rmSync(file);
    mkdirSync(file);
    await h.click("Resources");
    await h.click("Preview report.pdf");
    await h.waitText("[role=dialog]", "Failed to read PDF file. Please check file permissions.");
    await h.waitText("[role=dialog]", "report.pdf");
    await shoot(app, "pdf-unreadable");
    const before = (await app.driver.executeScript("return window.__tandemixTest.commands.slice()")).length;
    await h.click("Open in System PDF Viewer");
    await waitFor("open_file_external to be called", async () =>
      (await app.driver.executeScript("return window.__tandemixTest.commands.slice(arguments[0])", before)).includes("open_file_external"));
  });

  // Last: it signs the native side out.
  it("shows a rejection by its class: network and unknown in place of the list that failed, not signed in as a banner, the native text under Details", async () => {
    const h = chatPage(app);
    const d = app.driver;
    // The prompt list's load is answered with each text as a native
    // rejection (the automation hook's stand-in for the native side).
    const failNext = (text) =>
      d.executeScript("window.__tandemixTest.rejections = { get_prompts_for_desk: arguments[0] };", text);
    const restore = () => d.executeScript("delete window.__tandemixTest.rejections;");
    const openPrompts = async () => {
      await (await h.find("nav[aria-label=Desks] button.row-btn[title='Help Desk']")).click();
      await h.find("#message-input");
      await h.click("Prompts");
    };
    // The screen's list could not load: its failure stands in the list's
    // place, with no toast beside it.
    const failureWith = async (text, native) => {
      const note = await waitFor(`"${text}" in place of the list`, async () =>
        d.executeScript(
          "return [...document.querySelectorAll('.page .server-failure')].find((t) => t.innerText.includes(arguments[0])) ?? null",
          text,
        ),
      );
      await (await note.findElement({ css: "summary" })).click();
      assert.ok((await note.getText()).includes(native), await note.getText());
      assert.equal(await d.executeScript("return document.querySelectorAll('.toast').length"), 0, "no toast as well");
    };
    // Toasts earlier steps left.
    const dismissAll = async () => {
      for (const button of await d.findElements({ css: ".toast button[aria-label=Dismiss]" })) await button.click().catch(() => {});
      await h.waitGone(".toast");
    };
    const rows = [
      ["Failed to load prompts: Connection reset by peer", "A network error occurred. Please check your connection."],
      ["Failed to load prompts: the index went missing", "An unexpected error occurred. Please try again."],
    ];
    try {
      for (const [native, shown] of rows) {
        await dismissAll();
        await failNext(native);
        await openPrompts();
        await failureWith(shown, native);
      }
      await shoot(app, "rejection-in-place");
    } finally {
      await restore();
    }

    // Signed out behind the page's back: the native side refuses with its
    // own text, and the page raises the banner.
    assert.equal((await app.invoke("logout")).ok, true);
    await openPrompts();
    const banner = await h.find(".banner");
    await waitFor("the banner's sentence", async () => (await banner.getText()).includes("An authentication error occurred. Please log in again."));
    await (await banner.findElement({ css: "summary" })).click();
    assert.match(await banner.getText(), /Not authenticated/);
    await shoot(app, "rejection-banner");
  });
});
