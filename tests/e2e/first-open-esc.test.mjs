// A popup that loads with its first open answers an Esc sent the moment it
// is in the page, on that first open after a fresh start too: Report an
// Issue, opened once in each freshly started application (one application
// at a time: a second launch would hand itself to the first).
// TANDEMIX_E2E_FRESH_STARTS sets how many starts (1 by default).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { armEsc, chatPage, skipOnboarding, startWithFakes, stopAll, useWithoutAccount, waitFor } from "./harness.mjs";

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
