// Model operations that fail, in the real window with every outside address
// on a loopback port where nothing listens, and the reference tool server
// on a port of its own: "Suggest settings" without a key raises the API-key
// banner; with a key and the model's port refused it shows the sentence a
// failed turn shows, in the form, the native text under Details; Workflow
// does the same in its dialog. The suite runs in the dark theme, where a
// disabled primary button must look disabled.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { GOOD_KEY } from "./fakes.mjs";
import { chatPage, freePort, settlePage, shootBothSizes, startApp, startEverythingHttp, startWithFakes, stopAll, useAtHelpDesk, waitFor } from "./harness.mjs";

const shoot = (app, name) => shootBothSizes(app, `model-operations-${name}`, () => chatPage(app).horizontalOverflow([".dialog"]));

const NO_KEY = "No model API key is set. Please add one in Settings.";
// A model call that could not reach the vendor reads as a failed turn does.
const UNREACHABLE = "Could not reach Claude. Please check your connection.";

describe("model operations that fail", () => {
  let app;
  let everything;
  beforeEach(() => settlePage(app));

  before(async () => {
    everything = await startEverythingHttp();
    // Nothing listens there: every outside request is refused.
    const origin = `http://127.0.0.1:${await freePort()}`;
    app = await startApp({ origin }, { env: { GTK_THEME: "Adwaita:dark" } });
    const h = chatPage(app);
    await useAtHelpDesk(app, h, "Noor", "noor@example.test");
  });

  after(() => stopAll(app, everything));

  const value = (css) => app.driver.executeScript("return document.querySelector(arguments[0])?.value ?? null", css);
  async function press(text) {
    const button = await chatPage(app).usableButton(text, { timeout: 60000 });
    await app.driver.executeScript("arguments[0].scrollIntoView({block: 'center'})", button);
    await button.click();
  }

  it("Suggest settings: without a key the API-key banner; with the model's port refused the could-not-reach sentence, the native text under Details", async () => {
    const h = chatPage(app);
    await h.click("New desk");
    await h.find("[role=dialog] #desk-name");
    await h.type("#desk-name", "Lab");
    await press("Add a tool server");
    await h.type("#server-name", "Everything");
    await (await h.find("input[name=server-kind]:not(:checked)")).click();
    await h.type("#server-url", everything.url);
    await press("Test connection");
    await h.waitText("[role=dialog]", "Connection works:", 60000);

    // The key cleared since (Settings' Clear does this): no model to ask.
    assert.equal((await app.invoke("clear_llm_api_key", { provider: "anthropic" })).ok, true);
    await press("Suggest settings");
    await h.waitText(".banner", NO_KEY, 30000);
    assert.equal(await app.driver.executeScript("return document.querySelectorAll('.toast').length"), 0, "no toast over the form");
    assert.equal(await value("#desk-name"), "Lab", "the name typed stays");
    await shoot(app, "suggest-no-key");

    assert.equal((await app.invoke("set_llm_api_key", { provider: "anthropic", apiKey: GOOD_KEY })).ok, true);
    await app.driver.executeScript("document.querySelector('.banner button[aria-label=Dismiss]')?.click()");
    await h.waitGone(".banner");
    await press("Suggest settings");
    const note = await h.find("[role=dialog] .server-failure");
    await waitFor("the sentence", async () => (await note.getText()).includes(UNREACHABLE), { timeout: 30000 });
    await (await note.findElement({ css: "summary" })).click();
    const detail = await h.text("[role=dialog] .server-failure .notice-detail-text");
    assert.match(detail, /^Magic operation request failed: /, detail);
    assert.match(detail, /127\.0\.0\.1/, detail);
    assert.equal(await h.text(".banner"), "", "no banner for a network failure");
    assert.equal(await value("#desk-name"), "Lab");
    await shoot(app, "suggest-refused");
    await h.click("Cancel", { within: "//*[@role='dialog']" });
    await h.waitGone("[role=dialog]");
  });

  it("Workflow with the model's port refused says so in its dialog, the native text under Details", async () => {
    const h = chatPage(app);
    await h.find("#message-input");
    await h.click("Workflow");
    const dialog = await h.find("[role=dialog]");
    await waitFor("the sentence", async () => (await dialog.getText()).includes(UNREACHABLE), { timeout: 30000 });
    await (await dialog.findElement({ css: "summary" })).click();
    assert.match(await h.text("[role=dialog] .notice-detail-text"), /^Magic operation request failed: /);
    await shoot(app, "workflow-refused");
    await h.click("Close");
    await h.waitGone("[role=dialog]");
  });

  it("in the dark theme a disabled Send looks disabled, not like the enabled button", async () => {
    const h = chatPage(app);
    const dark = await app.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches");
    assert.equal(dark, true, "the web view reports the dark theme");
    await (await h.find("#message-input")).clear();
    const look = () =>
      app.driver.executeScript(`
        const b = document.querySelector(".composer button[aria-label=Send]");
        const s = getComputedStyle(b);
        return { disabled: b.disabled, background: s.backgroundColor, opacity: s.opacity };`);
    const off = await look();
    assert.equal(off.disabled, true);
    await h.type("#message-input", "Something to send");
    const on = await look();
    assert.equal(on.disabled, false);
    assert.notEqual(off.background, on.background, "a disabled Send has its own background");
    assert.equal(off.opacity, "1");
    await shoot(app, "dark-send-enabled");
    await (await h.find("#message-input")).sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await waitFor("Send disabled again", async () => (await look()).disabled);
    await shoot(app, "dark-send-disabled");
  });
});

// The model refusing the call: a key it does not take, then a rate limit.
// Worded as a failed turn is, never by the class of the native text: the
// invalid-key sentence with the API-key banner (not "Please log in
// again"), and a sentence instead of the vendor's JSON.
describe("model operations the model refuses", () => {
  let app;
  let fakes;
  const INVALID_KEY = "Your API key is invalid. Please check your settings.";
  const AUTH = "An authentication error occurred. Please log in again.";

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    const h = chatPage(app);
    await useAtHelpDesk(app, h, "Ola", "ola@example.test");
  });
  beforeEach(() => settlePage(app));
  after(() => stopAll(app, fakes));

  // Workflow's dialog: what it shows, the banner, the native text under Details.
  async function workflowFailure(h) {
    await h.find("#message-input");
    await h.click("Workflow");
    const dialog = await h.find("[role=dialog]");
    const shown = await waitFor("the failure's sentence", async () => h.text("[role=dialog] .error-text"), { timeout: 30000 });
    await (await dialog.findElement({ css: "summary" })).click();
    const detail = await h.text("[role=dialog] .notice-detail-text");
    // The banner's sentence, without its Details.
    return { shown, detail, banner: (await h.text(".banner")).split("\n")[0] };
  }

  it("a bad key: the invalid-key sentence and the API-key banner, never the sign-in one", async () => {
    const h = chatPage(app);
    assert.equal((await app.invoke("set_llm_api_key", { provider: "anthropic", apiKey: "sk-ant-e2e-wrong-key-0123456789" })).ok, true);
    try {
      const { shown, detail, banner } = await workflowFailure(h);
      assert.equal(shown, INVALID_KEY);
      assert.equal(banner, INVALID_KEY);
      assert.doesNotMatch(`${shown} ${banner}`, /log in|magic operation/i);
      assert.match(detail, /authentication_error/);
      await shootBothSizes(app, "model-operations-workflow-bad-key", () => chatPage(app).horizontalOverflow([".dialog"]));
    } finally {
      assert.equal((await app.invoke("set_llm_api_key", { provider: "anthropic", apiKey: GOOD_KEY })).ok, true);
    }
    await h.click("Close");
    await h.waitGone("[role=dialog]");
    await app.driver.executeScript("document.querySelector('.banner button[aria-label=Dismiss]')?.click()");
    assert.notEqual(await h.text(".banner"), AUTH);
  });

  it("a rate limit: a sentence, not the vendor's JSON, and no banner", async () => {
    const h = chatPage(app);
    const body = JSON.stringify({ type: "error", error: { type: "rate_limit_error", message: "Number of request tokens has exceeded your per-minute rate limit" } });
    fakes.handlers["/anthropic/v1/messages"] = (req, res) => {
      res.writeHead(429, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
      res.end(body);
    };
    try {
      const { shown, detail, banner } = await workflowFailure(h);
      assert.equal(shown, "You're sending messages too quickly. Please wait a moment.");
      assert.doesNotMatch(shown, /[{}]|magic operation/i);
      assert.equal(banner, "");
      assert.match(detail, /rate_limit_error/);
      await shootBothSizes(app, "model-operations-workflow-429", () => chatPage(app).horizontalOverflow([".dialog"]));
    } finally {
      delete fakes.handlers["/anthropic/v1/messages"];
    }
    await h.click("Close");
    await h.waitGone("[role=dialog]");
  });
});
