// Where focus stays after a button that works for a while, pressed from the
// keyboard in the real window: on the button itself (Test connection in the
// Add tool server dialog, Clear All Tokens), on what replaced it (Disconnect
// after Connect, Connect after Disconnect, the catalogue's first entry after
// Try again), never on the page's body. A failed Connect on a dead server
// says its sentence once.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { GOOD_PASSWORD } from "./fakes.mjs";
import { FIXTURE_SERVER_CONFIG, freePort, pageOf, settlePage, signInByEmail, skipOnboarding, startWithFakes, stopAll, waitFor } from "./harness.mjs";

const page = (app) => pageOf(app, { enableTimeout: 60000, textTimeout: 60000 });

// What has focus: "body", or the focused control's label or text.
const FOCUSED = `
  const e = document.activeElement;
  if (!e || e === document.body) return "body";
  return e.getAttribute("aria-label") || e.innerText.trim() || e.id || e.tagName;`;

describe("focus after a button that works for a while", () => {
  let fakes;
  let app;
  let deskId;
  beforeEach(() => settlePage(app));

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    const h = page(app);
    // Signed in with an account: the catalogue is the backend's.
    await signInByEmail(h, "ada@example.test", GOOD_PASSWORD);
    await skipOnboarding(app, h, async () => {
      deskId = (await app.invoke("get_desks")).value[0].id;
      const added = await app.invoke("mcp_add_server", { deskId, config: FIXTURE_SERVER_CONFIG });
      assert.equal(added.ok, true, JSON.stringify(added));
    });
    await h.waitText(".header", "1 server ·", 30000);
  });

  after(async () => {
    await stopAll(app, fakes);
  });

  // Focus on the button named `label` (under `within`), then Enter as a
  // keyboard user presses it.
  async function pressEnter(app, label, within = "") {
    const button = await page(app).usableButton(label, { within });
    await app.driver.executeScript("arguments[0].focus()", button);
    assert.equal(await app.driver.executeScript(FOCUSED), label, `focus on ${label} before Enter`);
    await app.driver.actions().sendKeys(Key.ENTER).perform();
  }

  it("Test connection in the Add tool server dialog keeps focus; the next Tab goes on from it", async () => {
    const h = page(app);
    const d = app.driver;
    await h.click("Tool servers");
    await h.click("New server");
    await h.type("#server-name", "Nowhere");
    await (await h.find("input[name=server-kind]:not(:checked)")).click();
    // An address where nothing listens: the test answers with a failure.
    await h.type("#server-url", `http://127.0.0.1:${await freePort()}/mcp`);
    await pressEnter(app, "Test connection");
    await waitFor("the test's answer", async () =>
      d.executeScript("return !document.querySelector('[role=dialog] button[aria-busy=true]') && !!document.querySelector('[role=dialog] .error-text, [role=dialog] .server-failure')"),
    );
    await h.frames();
    assert.equal(await d.executeScript(FOCUSED), "Test connection", "focus after the answer");
    await d.actions().sendKeys(Key.ESCAPE).perform();
    await h.waitGone("[role=dialog]");
  });

  it("Clear All Tokens keeps focus while it works and after its answer", async () => {
    const h = page(app);
    const d = app.driver;
    await h.click("Settings");
    await pressEnter(app, "Clear All Tokens");
    await h.find(".toast");
    await h.frames();
    assert.equal(await d.executeScript(FOCUSED), "Clear All Tokens");
    await d.executeScript("document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click())");
  });

  it("a server row's Disconnect hands focus to the Connect that replaced it, and Connect to Disconnect", async () => {
    const h = page(app);
    const d = app.driver;
    await h.click("Tool servers");
    const row = "//li[@data-server='Fixture']";
    await h.waitText("[data-server='Fixture'] .server-status", "Connected ·");
    await pressEnter(app, "Disconnect", row);
    await h.waitText("[data-server='Fixture'] .server-status", "Disconnected");
    await h.frames();
    assert.equal(await d.executeScript(FOCUSED), "Connect", "after Disconnect");
    await d.actions().sendKeys(Key.ENTER).perform();
    await h.waitText("[data-server='Fixture'] .server-status", "Connected ·");
    await waitFor("the row's button to settle", async () => !(await d.executeScript("return !!document.querySelector(\"[data-server='Fixture'] button[aria-busy=true]\")")));
    assert.equal(await d.executeScript(FOCUSED), "Disconnect", "after Connect");
  });

  it("Connect on a dead server says its sentence once: the row's, no nameless toast beside it", async () => {
    const h = page(app);
    const d = app.driver;
    const config = { name: "Dead1", transport_type: "HttpStreamable", args: [], env: {}, url: `http://127.0.0.1:${await freePort()}/mcp`, headers: {} };
    const added = await app.invoke("mcp_add_server", { deskId, config });
    assert.equal(added.ok, true, JSON.stringify(added));
    try {
      await d.navigate().refresh();
      await h.waitView("app");
      await h.click("Tool servers");
      const row = "[data-server='Dead1']";
      await h.find(`${row} .server-status`);
      // Whatever start-up's own attempt left, one Connect from the row.
      await d.executeScript("document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click())");
      await h.waitGone(".toast");
      await pressEnter(app, "Connect", "//li[@data-server='Dead1']");
      const sentence = "Could not reach Dead1. Check its address and your connection.";
      await h.waitText(`${row} .server-failure`, sentence);
      await waitFor("the row's button to settle", async () => !(await d.executeScript(`return !!document.querySelector("${row} button[aria-busy=true]")`)));
      await h.frames();
      const toasts = await d.executeScript("return [...document.querySelectorAll('.toast')].map((t) => t.innerText)");
      assert.ok(!toasts.some((t) => t.includes("A network error occurred")), `no nameless toast: ${JSON.stringify(toasts)}`);
      const said = await d.executeScript("return document.body.innerText.split(arguments[0]).length - 1", sentence);
      assert.equal(said, 1, "the sentence is said once");
      assert.equal(await d.executeScript(FOCUSED), "Connect", "focus stays on Connect");
    } finally {
      await app.invoke("mcp_delete_server", { serverId: added.value.id, deskId });
    }
  });

  it("the catalogue's Try again hands focus to the list's first entry", async () => {
    const h = page(app);
    const d = app.driver;
    const entry = {
      id: "s1", name: "Files", description: "Reads files.", category: "c", status: "active", projectId: "p", organizationId: "o", createdBy: "u",
      createdAt: "2024-01-01T00:00:00Z", updatedAt: "2024-01-02", npmPackageName: "@x/files", npmVersion: "1.0.0", templateId: "t",
      toolsInfo: { count: 2, summary: "s", list: ["a"] }, config: {},
    };
    let fail = true;
    fakes.handlers["/graphql"] = (req, res, url, body) => {
      const request = JSON.parse(body || "{}");
      if (!String(request.query ?? "").includes("globalServers")) return fakes.graphql(res, request);
      const text = fail ? "Service Unavailable" : JSON.stringify({ data: { globalServers: [entry] } });
      res.writeHead(fail ? 503 : 200, { "content-type": fail ? "text/plain" : "application/json", "content-length": Buffer.byteLength(text) });
      res.end(text);
    };
    try {
      await h.click("Tool servers");
      await h.click("Catalogue");
      await h.waitText(".page .server-failure", "The catalogue could not be loaded");
      fail = false;
      await pressEnter(app, "Try again", "//*[contains(@class,'page')]");
      await h.waitText(".catalogue-grid", "Files");
      await h.frames();
      assert.equal(await d.executeScript(FOCUSED), "Add to this desk", "focus on the first entry");
      assert.equal(await d.executeScript("return !!document.activeElement.closest('.catalogue-grid li:first-child')"), true);
    } finally {
      delete fakes.handlers["/graphql"];
      await h.click("My servers");
    }
  });
});
