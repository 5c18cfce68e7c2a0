// The tool-server screen in the real window: a remote server (the reference
// server's HTTP transport on a loopback port this run chose) is tested
// before it can be saved, connects with its counts, lists its tools, is
// edited while connected and disconnected again.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { pageOf, settlePage, skipOnboarding, startEverythingHttp, startWithFakes, stopAll, useWithoutAccount } from "./harness.mjs";

const page = (app) => pageOf(app, { enableTimeout: 60000, textTimeout: 60000 });

describe("tool servers screen", () => {
  let fakes;
  let app;
  beforeEach(() => settlePage(app));
  let everything;

  before(async () => {
    everything = await startEverythingHttp();
    ({ fakes, app } = await startWithFakes());
    const h = page(app);
    // Into the main layout without an account; onboarding is not what this
    // suite looks at.
    await useWithoutAccount(h, "Tess", "tess@example.test");
    await skipOnboarding(app, h);
    await h.waitText("nav[aria-label=Desks]", "Help Desk");
  });

  after(async () => {
    await stopAll(app, everything, fakes);
  });

  it("adds a remote server only after a passing test; it connects with its counts and lists its tools", async () => {
    const h = page(app);
    await h.click("Tool servers");
    await h.waitText(".page", "No tool servers in this desk yet.");
    await h.click("New server");
    await h.type("#server-name", "Everything");
    await (await h.find("input[name=server-kind]:not(:checked)")).click();
    await h.type("#server-url", everything.url);
    assert.equal(await h.enabled("Add server"), false, "Save waits for a test");
    await h.click("Test connection");
    const passed = await h.waitText("[role=dialog]", "Connection works:");
    assert.match(passed, /\d+ tools/);
    // A changed value needs a new test.
    await h.type("#server-name", "Everything HTTP");
    assert.equal(await h.enabled("Add server"), false);
    await h.click("Test connection");
    await h.waitText("[role=dialog]", "Connection works:");
    await h.click("Add server");
    const status = await h.waitText("[data-server='Everything HTTP'] .server-status", "Connected ·");
    assert.match(status, /Connected · [1-9]\d* tools · \d+ resources? · \d+ prompts?/);
    await h.click(await app.driver.executeScript("return [...document.querySelectorAll('[data-server] .link-btn')].map(b => b.innerText).find(t => t.startsWith('Show'))"));
    await h.waitText("[data-server='Everything HTTP'] .tool-list", "echo");
    const stored = await app.invoke("mcp_list_servers", { deskId: (await app.invoke("get_desks")).value[0].id });
    assert.equal(stored.value.length, 1);
    assert.equal(stored.value[0].url, everything.url);
  });

  it("edits the connected server: reconnected under its new name", async () => {
    const h = page(app);
    await h.click("Edit");
    await h.type("#server-name", "Reference");
    assert.equal(await h.enabled("Save changes"), false);
    await h.click("Test connection");
    await h.waitText("[role=dialog]", "Connection works:");
    await h.click("Save changes");
    await h.waitText("[data-server='Reference'] .server-status", "Connected ·");
  });

  it("disconnects and connects again from the list", async () => {
    const h = page(app);
    await h.click("Disconnect");
    await h.waitText("[data-server='Reference'] .server-status", "Disconnected");
    await h.click("Connect");
    await h.waitText("[data-server='Reference'] .server-status", "Connected ·");
  });
});
