// The tool-server screen in the real window: a remote server (the reference
// server's HTTP transport on a loopback port this run chose) is tested
// before it can be saved, connects with its counts, lists its tools, is
// edited while connected and disconnected again; servers whose answer is cut
// off or that a portal stands in for read as such.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { chatPage, pageOf, settlePage, shootBothSizes, skipOnboarding, startEverythingHttp, startWithFakes, stopAll, useWithoutAccount, waitFor } from "./harness.mjs";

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

  it("a remote server cut off after its head, or a portal answering in its place, reads as such, live and after a reload", async () => {
    const h = page(app);
    const d = app.driver;
    const deskId = (await app.invoke("get_desks")).value[0].id;
    // An answer to initialize whose head says 200 and whose body stops half way.
    fakes.handlers["/mcp-cut/"] = (req, res) => {
      const text = JSON.stringify({ jsonrpc: "2.0", id: 0, result: { protocolVersion: "2025-06-18", capabilities: {}, serverInfo: { name: "halting", version: "1.0.0" } } });
      res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
      res.write(text.slice(0, text.length / 2), () => res.socket.destroy());
    };
    const portal = (status, headers = {}) => (req, res) => {
      const text = "<!DOCTYPE html>\n<html><head><title>Sign in to the network</title></head><body><h1>Sign in</h1></body></html>\n";
      res.writeHead(status, { "content-type": "text/html", "content-length": Buffer.byteLength(text), ...headers });
      res.end(text);
    };
    fakes.handlers["/mcp-portal/"] = portal(200);
    fakes.handlers["/mcp-redirect/"] = portal(302, { location: "http://portal.example/login" });
    const cases = [
      ["Halting", "/mcp-cut/", "Halting's answer was cut off before it ended. Please try again.", "transfer closed"],
      ["Hotel", "/mcp-portal/", "Could not reach Hotel: something on the network answered in its place. Check its address and your connection.", "text/html"],
      ["Lounge", "/mcp-redirect/", "Could not reach Lounge: something on the network answered in its place (HTTP 302). Check its address and your connection.", "HTTP 302"],
    ];
    const ids = [];
    const sentences = async (when) => {
      for (const [name, , sentence, native] of cases) {
        const row = `[data-server='${name}']`;
        await waitFor(`${name}'s failure ${when}`, async () => {
          const shown = await h.text(`${row} .server-failure`);
          if (shown.includes(sentence)) return true;
          // Not asked yet: connect it from its row.
          if ((await h.text(`${row} .server-status`)) === "Disconnected") await h.click("Connect", { within: `//li[@data-server='${name}']` });
          return false;
        }, { timeout: 30000 });
        const failure = await h.find(`${row} .server-failure`);
        await (await failure.findElement({ css: "summary" })).click();
        const text = await failure.getText();
        assert.ok(text.includes(native), `${name} ${when}: the native text under Details: ${text}`);
        assert.doesNotMatch(text.split("\n")[0], /HTTP 200|answered HTTP/, `${name} ${when}`);
      }
    };
    try {
      for (const [name, prefix] of cases) {
        const config = { name, transport_type: "HttpStreamable", args: [], env: {}, url: `${fakes.origin}${prefix}mcp`, headers: {} };
        const added = await app.invoke("mcp_add_server", { deskId, config });
        assert.equal(added.ok, true, JSON.stringify(added));
        ids.push(added.value.id);
      }
      await d.navigate().refresh();
      await h.waitView("app");
      await h.click("Tool servers");
      await sentences("live");
      await shootBothSizes(app, "servers-failures", () => chatPage(app).horizontalOverflow([".page"]));
      await d.navigate().refresh();
      await h.waitView("app");
      await h.click("Tool servers");
      await sentences("after a reload");
    } finally {
      for (const id of ids) await app.invoke("mcp_delete_server", { serverId: id, deskId });
      for (const prefix of ["/mcp-cut/", "/mcp-portal/", "/mcp-redirect/"]) delete fakes.handlers[prefix];
    }
  });
});
