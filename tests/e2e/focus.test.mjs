// Where focus stays after a button that works for a while, pressed from the
// keyboard in the real window: on the button itself (Test connection in the
// Add tool server dialog, Clear All Tokens), on what replaced it (Disconnect
// after Connect, Connect after Disconnect, the catalogue's first entry after
// Try again), never on the page's body. A failed Connect on a dead server
// says its sentence once.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import { after, before, beforeEach, describe, it } from "node:test";
import { promisify } from "node:util";
import { Key } from "selenium-webdriver";
import { focusWindow, windowsNamed } from "./dialogs.mjs";
import { GOOD_PASSWORD } from "./fakes.mjs";
import { checkBodyFocus, FIXTURE_SERVER_CONFIG, freePort, pageOf, settlePage, signInByEmail, skipOnboarding, sleep, startWithFakes, stopAll, waitFor, withBodyFocus } from "./harness.mjs";

const run = promisify(execFile);

// A tool server's address that takes each request and holds it unanswered
// until the test releases it; `arrived` settles with the first request.
async function heldServer() {
  const held = [];
  let arrived;
  const first = new Promise((resolve) => (arrived = resolve));
  let released = false;
  const server = createServer((req, res) => {
    if (released) return res.writeHead(503).end();
    held.push(res);
    arrived();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/mcp`,
    arrived: first,
    release() {
      released = true;
      for (const res of held.splice(0)) res.writeHead(503).end();
    },
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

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

  it("Test connection in the Add tool server dialog keeps focus while its answer is held and after it; the next Tab goes on from it", async () => {
    const h = page(app);
    const d = app.driver;
    const server = await heldServer();
    try {
      await h.click("Tool servers");
      await h.click("New server");
      await h.type("#server-name", "Nowhere");
      await (await h.find("input[name=server-kind]:not(:checked)")).click();
      await h.type("#server-url", server.url);
      await pressEnter(app, "Test connection");
      // The server holds its answer: the button works while focus is checked.
      await server.arrived;
      await h.frames();
      await h.frames();
      assert.deepEqual(
        await d.executeScript(`return [document.activeElement.getAttribute("aria-busy"), (() => { ${FOCUSED} })()]`),
        ["true", "Test connection"],
        "focus while the test works",
      );
    } finally {
      server.release();
    }
    await waitFor("the test's answer", async () =>
      d.executeScript("return !document.querySelector('[role=dialog] button[aria-busy=true]') && !!document.querySelector('[role=dialog] .error-text, [role=dialog] .server-failure')"),
    );
    await h.frames();
    assert.equal(await d.executeScript(FOCUSED), "Test connection", "focus after the answer");
    await d.actions().sendKeys(Key.ESCAPE).perform();
    await h.waitGone("[role=dialog]");
    await server.stop();
  });

  // Enter held down on a focused button for 3 s from the X server's own
  // keyboard, past its key-repeat delay, as a person holds it.
  async function holdEnter(app, label, within = "") {
    const button = await page(app).usableButton(label, { within });
    await app.driver.executeScript("arguments[0].focus()", button);
    const [main] = await windowsNamed("Quillmar Tandemix", { visible: true });
    await focusWindow(main);
    await run("xdotool", ["keydown", "Return"]);
    try {
      await sleep(3000);
    } finally {
      await run("xdotool", ["keyup", "Return"]);
    }
    await checkBodyFocus(app.driver, `Enter held on ${label}`);
  }
  const ran = (app, command) => app.driver.executeScript("return window.__tandemixTest.commands.filter((c) => c === arguments[0]).length", command);
  const settled = (app, within) =>
    waitFor("the button to settle", async () => !(await app.driver.executeScript(`return !!document.querySelector(arguments[0] + " button[aria-busy=true]")`, within)));

  it("Enter held down runs a command once: Clear All Tokens once, Disconnect once and never Connect after it", async () => {
    const h = page(app);
    await h.click("Settings");
    let before = await ran(app, "clear_mcp_oauth_tokens");
    await holdEnter(app, "Clear All Tokens");
    await settled(app, ".page");
    assert.equal((await ran(app, "clear_mcp_oauth_tokens")) - before, 1, "Clear All Tokens runs");
    await app.driver.executeScript("document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click())");

    await h.click("Tool servers");
    const row = "[data-server='Fixture']";
    await h.waitText(`${row} .server-status`, "Connected ·", 30000);
    before = [await ran(app, "mcp_disconnect_server"), await ran(app, "mcp_connect_server")];
    await holdEnter(app, "Disconnect", "//li[@data-server='Fixture']");
    await settled(app, row);
    await h.waitText(`${row} .server-status`, "Disconnected");
    assert.deepEqual([(await ran(app, "mcp_disconnect_server")) - before[0], (await ran(app, "mcp_connect_server")) - before[1]], [1, 0], "Disconnect and Connect runs");
    await app.driver.actions().sendKeys(Key.ENTER).perform();
    await h.waitText(`${row} .server-status`, "Connected ·", 30000);
  });

  it("a double click on Clean up and on Test connection runs each once", async () => {
    const h = page(app);
    const d = app.driver;
    await (await h.find("nav[aria-label=Workspace] button[aria-haspopup=menu]")).click();
    await h.click("Credentials");
    let before = await ran(app, "vault_cleanup_orphaned");
    await d.actions().doubleClick(await h.usableButton("Clean up")).perform();
    await settled(app, ".page");
    await h.find(".toast");
    assert.equal((await ran(app, "vault_cleanup_orphaned")) - before, 1, "Clean up runs");
    await d.executeScript("document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click())");

    await h.click("Tool servers");
    await h.click("New server");
    await h.type("#server-name", "Nowhere");
    await (await h.find("input[name=server-kind]:not(:checked)")).click();
    // An address where nothing listens: the test answers at once.
    await h.type("#server-url", `http://127.0.0.1:${await freePort()}/mcp`);
    before = await ran(app, "mcp_test_connection");
    const test = await h.usableButton("Test connection");
    await withBodyFocus("this row counts the test's runs; where a double click leaves focus is not what it holds", d, () => d.actions().doubleClick(test).perform());
    await settled(app, "[role=dialog]");
    await h.frames();
    assert.equal((await ran(app, "mcp_test_connection")) - before, 1, "tests run");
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
