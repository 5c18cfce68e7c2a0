// A popup that loads with its first open answers an Esc sent the moment it
// is in the page, on that first open after a fresh start too: Report an
// Issue, and the preview of a Help Desk document opened by Return on its
// chip with Esc in the same burst of keys, each opened once in each freshly
// started application (one application at a time: a second launch would
// hand itself to the first).
// TANDEMIX_E2E_FRESH_STARTS sets how many starts (1 by default).
import assert from "node:assert/strict";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { APP, armEsc, chatPage, scratchDir, skipOnboarding, startWithFakes, stopAll, useAtHelpDesk, useWithoutAccount, waitFor } from "./harness.mjs";

const FRESH_STARTS = Number(process.env.TANDEMIX_E2E_FRESH_STARTS ?? 1);

describe("Esc on a popup's first open", () => {
  it(`Report an Issue answers an Esc sent as it first opens after a fresh start (${FRESH_STARTS} start${FRESH_STARTS === 1 ? "" : "s"})`, async () => {
    const stayed = [];
    for (let start = 1; start <= FRESH_STARTS; start++) {
      const fresh = await startWithFakes();
      try {
        const h = chatPage(fresh.app);
        await useWithoutAccount(h, "Kit", "kit@example.test");
        await skipOnboarding(fresh.app, h);
        await h.find("#message-input");
        await armEsc(fresh.app, "[role=dialog]");
        await h.click("Report an Issue");
        await waitFor("the Esc to be sent as the dialog appeared", () => fresh.app.driver.executeScript("return window.__escSent"), { timeout: 10000 });
        // A dialog that missed the key stays open for good.
        const closed = await waitFor("the dialog closed by that Esc", () => fresh.app.driver.executeScript("return !document.querySelector('[role=dialog]')"), { timeout: 5000 }).then(
          () => true,
          () => false,
        );
        if (!closed) stayed.push(start);
      } finally {
        await stopAll(fresh.app, fresh.fakes);
      }
    }
    assert.deepEqual(stayed, [], `starts where Report an Issue stayed open: ${stayed.join(", ")} of ${FRESH_STARTS}`);
  });
});

// A resource folder with a Help Desk document, beside the installed
// application's runtime.
function helpDeskResources() {
  const home = scratchDir("first-open");
  const resources = path.join(home, "resources");
  mkdirSync(path.join(resources, "help-desk", "docs"), { recursive: true });
  symlinkSync(path.join(path.dirname(APP), "resources", "nodejs"), path.join(resources, "nodejs"));
  writeFileSync(path.join(resources, "help-desk", "docs", "help-desk-knowledge.md"), "# Getting started\n\nAsk the Help Desk.\n");
  return { home, env: { TANDEMIX_RESOURCE_DIR: resources } };
}

describe("keys sent while a popup's code loads", () => {
  it(`the preview of a Help Desk document closes on Return+Esc sent as one burst on its chip, every chunk load held meanwhile (${FRESH_STARTS} start${FRESH_STARTS === 1 ? "" : "s"})`, async () => {
    const stayed = [];
    for (let start = 1; start <= FRESH_STARTS; start++) {
      const fresh = await startWithFakes(helpDeskResources());
      const d = () => fresh.app.driver;
      try {
        const h = chatPage(fresh.app);
        await useAtHelpDesk(fresh.app, h, "Kit", "kit@example.test");
        const chip = await h.find(".empty .badge-btn[aria-label='Preview help-desk-knowledge.md']");
        // From here every chunk the page asks for waits until it is let go:
        // the keys land while whatever the preview loads is on its way.
        await d().executeScript("window.__tandemixTest.chunks = { held: new Promise((resolve) => (window.__letChunksGo = resolve)), loading: 0 };");
        await d().executeScript("arguments[0].focus()", chip);
        await d().actions().sendKeys(Key.RETURN, Key.ESCAPE).perform();
        const loading = await d().executeScript("return window.__tandemixTest.chunks.loading");
        await d().executeScript("window.__letChunksGo()");
        await waitFor("the held chunks to arrive", () => d().executeScript("return window.__tandemixTest.chunks.loading === 0"));
        await h.frames();
        // A preview that missed the key stays open for good.
        const open = await d().executeScript("return document.querySelector('[role=dialog]')?.getAttribute('aria-label') ?? null");
        if (open) stayed.push(`${start} (${open}; ${loading} chunk load(s) held at the keys)`);
        else assert.equal(await d().executeScript("return document.activeElement?.getAttribute('aria-label')"), "Preview help-desk-knowledge.md", "focus back on the chip");
      } finally {
        await stopAll(fresh.app, fresh.fakes);
      }
    }
    assert.deepEqual(stayed, [], `starts where the preview stayed open: ${stayed.join(", ")} of ${FRESH_STARTS}`);
  });
});
