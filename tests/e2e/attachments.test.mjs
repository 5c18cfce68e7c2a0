// Attachments from folders the compiled file scope does not reach (two below
// home), in the real window against the loopback fakes: attached through the
// file dialog and sent, then the application quit and started again on the
// same data folder. The chip's thumbnail and both previews still show; a
// removed resource's file is refused again, and another user previewing the
// first one's file reads that it lies outside the folders the viewer may read.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { answerFileDialog } from "./dialogs.mjs";
import { makePdf, makePng } from "./files.mjs";
import { chatPage, scratchDir, skipOnboarding, startApp, startWithFakes, stopAll, useAtHelpDesk, useWithoutAccount, waitFor } from "./harness.mjs";

const MESSAGE = "Two files from the trip.";

describe("attachments after a restart", () => {
  let fakes;
  let app;
  const home = scratchDir("attachments");
  const beach = path.join(home, "Pictures", "Trip", "beach.png");
  const report = path.join(home, "Documents", "Reports", "q3.pdf");

  before(async () => {
    mkdirSync(path.dirname(beach), { recursive: true });
    mkdirSync(path.dirname(report), { recursive: true });
    writeFileSync(beach, makePng());
    writeFileSync(report, makePdf());
    ({ fakes, app } = await startWithFakes({ home }));
    const h = chatPage(app);
    await useAtHelpDesk(app, h, "Ada", "ada@example.test");
  });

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

  it("attached from two folders below home, the files still preview after a restart; removed, the file is refused again", async () => {
    let h = chatPage(app);
    // Outside the compiled scope before anything is attached.
    assert.deepEqual(await app.invoke("plugin:fs|read_file", { path: beach }), { ok: false, error: `forbidden path: ${beach}` });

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

    // Removed from the resources: the file is outside the scope again.
    const list = await app.invoke("list_resources", { filter: { Recent: { limit: 100 } } });
    const png = list.value.find((r) => r.name === "beach.png");
    assert.equal((await app.invoke("remove_resource", { resourceId: png.id })).ok, true);
    assert.deepEqual(await app.invoke("plugin:fs|read_file", { path: beach }), { ok: false, error: `forbidden path: ${beach}` });
    const pdf = await app.invoke("plugin:fs|read_file", { path: report });
    assert.equal(pdf.ok, true, JSON.stringify(pdf).slice(0, 200));
  });

  it("another user's file previews as outside the folders the viewer may read", async () => {
    const h = chatPage(app);
    await h.click("Settings");
    await h.click("Sign out");
    await useWithoutAccount(h, "Bo", "bo@example.test");
    await skipOnboarding(app, h);
    assert.deepEqual(await app.invoke("plugin:fs|read_file", { path: report }), { ok: false, error: `forbidden path: ${report}` });
    // The resources are one pool: Bo sees Ada's report, but may not read it.
    await h.click("Resources");
    await h.click("Preview q3.pdf", { within: "//tr[@data-resource='q3.pdf']" });
    await h.waitText(".preview", "This file lies outside the folders the viewer may read.");
    await h.waitText(".preview", report);
    assert.doesNotMatch(await h.text(".preview"), /check file permissions/);
    await app.screenshot("attachments-preview-outside");
    await closePreview(h);
  });
});
