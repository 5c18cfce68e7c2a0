// What the window says of a desk's tool servers after they connected: a
// call whose answer a remote server cuts off, worded on its card; our
// fixture server exiting in the middle of a call, after which its row, the
// header and the card say it stopped (and Connect brings it back); and a
// server still connecting, said where the user sends. The remote servers
// are loopback fakes speaking the streamable HTTP transport.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { chatPage, FIXTURE_SERVER_CONFIG, settlePage, shootBothSizes, skipOnboarding, startWithFakes, stopAll, useWithoutAccount, waitFor } from "./harness.mjs";

const page = (app) => chatPage(app);

// A remote tool server on the fakes: it answers the handshake and lists one
// tool, "cut", whose call gets a 200 head and half its body before the
// connection closes.
function cuttingServer() {
  return (req, res, url, body) => {
    if (req.method !== "POST") {
      res.writeHead(405);
      return res.end();
    }
    const message = JSON.parse(body || "{}");
    if (message.id === undefined) {
      res.writeHead(202);
      return res.end();
    }
    const answer = (result) => {
      const text = JSON.stringify({ jsonrpc: "2.0", id: message.id, result });
      res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
      return text;
    };
    switch (message.method) {
      case "initialize":
        return res.end(
          answer({ protocolVersion: message.params?.protocolVersion ?? "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "cutter", version: "1.0.0" } }),
        );
      case "tools/list":
        return res.end(answer({ tools: [{ name: "cut", description: "Answers half of its answer", inputSchema: { type: "object", properties: {} } }] }));
      case "resources/list":
        return res.end(answer({ resources: [] }));
      case "prompts/list":
        return res.end(answer({ prompts: [] }));
      case "tools/call": {
        const text = answer({ content: [{ type: "text", text: "x".repeat(400) }] });
        return res.write(text.slice(0, text.length / 2), () => res.socket.destroy());
      }
      default:
        return res.end(answer({}));
    }
  };
}

const httpConfig = (name, url) => ({ name, transport_type: "HttpStreamable", args: [], env: {}, url, headers: {} });

describe("tool servers after they connected", () => {
  let fakes;
  let app;
  let deskId;
  beforeEach(() => settlePage(app));

  before(async () => {
    ({ fakes, app } = await startWithFakes({ script: (f) => (f.handlers["/mcp-cutter/"] = cuttingServer()) }));
    const h = page(app);
    await useWithoutAccount(h, "Stella", "stella@example.test");
    await skipOnboarding(app, h, async () => {
      deskId = (await app.invoke("get_desks")).value[0].id;
      for (const config of [{ ...FIXTURE_SERVER_CONFIG, name: "Local" }, httpConfig("Cutter", `${fakes.origin}/mcp-cutter/mcp`)]) {
        const added = await app.invoke("mcp_add_server", { deskId, config });
        assert.equal(added.ok, true, JSON.stringify(added));
      }
    });
    await h.waitText(".header", "2 servers ·", 30000);
  });

  after(() => stopAll(app, fakes));

  // The expanded card of the conversation's one tool call, once its error
  // reads `sentence`.
  async function lastCardError(h, sentence) {
    await waitFor("a failed tool card", async () => (await h.items()).some((i) => i.kind === "tool" && i.state === "error"), { timeout: 30000 });
    await h.idle(30000);
    const card = ".transcript article.item-tool";
    if (!(await h.text(`${card} .tool-body`))) await h.clickOn(`${card} .tool-head`);
    return waitFor(`the card to read "${sentence}"`, async () => {
      const shown = await h.content(`${card} .tool-body .error-text`);
      return shown === sentence ? shown : null;
    }, { timeout: 20000 }).catch(async (error) => {
      throw new Error(`${error.message}; the card reads: ${await h.content(`${card} .tool-body .error-text`)}`);
    });
  }

  it("a call whose answer is cut off after its head is worded on the card; its native text is under Show raw", async () => {
    const h = page(app);
    await h.newChat();
    fakes.callThenAnswer("cut", "toolu_cut", "The tool's answer broke off.");
    await h.send("Run the cut tool.");
    await lastCardError(h, "Cutter's answer was cut off before it ended. Please try again.");
    const card = ".transcript article.item-tool";
    await shootBothSizes(app, "server-state-card-cut-off", () => h.horizontalOverflow());
    await h.clickOn(`${card} .tool-result-head button`);
    const raw = await waitFor("the raw failure", async () => {
      const t = await h.content(`${card} .tool-body .codeblock`);
      return t.includes('"error"') ? t : null;
    });
    assert.match(raw, /"reason": "cut_off"/);
    assert.doesNotMatch(raw, /cut off before it ended/);
    // Still connected: a cut-off answer says nothing of the server's state.
    await h.waitText(".header", "2 servers ·");
  });

  it("a server that exits in the middle of a call reads stopped on its card, its row and the header; Connect brings it back", async () => {
    const h = page(app);
    const before = await h.text(".header");
    const [, tools] = /2 servers · (\d+) tools/.exec(before);
    await h.newChat();
    fakes.callThenAnswer("crash", "toolu_crash", "The tool server went away.");
    await h.send("Run the crash tool.");
    await lastCardError(h, "Local stopped (exit status 3).");
    // Its tools leave the header's counts.
    await h.waitText(".header", "1 connected · 1 stopped");
    await app.screenshot("server-state-header-stopped-1200x800");
    await h.setSize(800, 600);
    await app.screenshot("server-state-header-stopped-800x600");
    await h.setSize(1200, 800);

    await h.click("Tool servers");
    const row = "[data-server='Local']";
    assert.equal(await h.waitText(`${row} .server-status`, "Stopped"), "Stopped");
    const failure = await h.find(`${row} .server-failure`);
    assert.equal((await h.text(`${row} .server-failure .error-text`)).trim(), "Local stopped (exit status 3).");
    await (await failure.findElement({ css: "summary" })).click();
    assert.match(await failure.getText(), /exit status 3/);
    await shootBothSizes(app, "server-state-row-stopped", () => h.horizontalOverflow([".page"]));

    await h.click("Connect", { within: "//li[@data-server='Local']" });
    await h.waitText(`${row} .server-status`, "Connected ·", 30000);
    await h.waitText(".header", `2 servers · ${tools} tools`, 30000);
  });

  it("says where the user sends while a server is still connecting, and stops saying it once it is done", async () => {
    const h = page(app);
    const d = app.driver;
    // A remote server that takes the handshake and answers nothing until
    // let go.
    const held = [];
    fakes.handlers["/mcp-held/"] = (req, res) => held.push(res);
    const added = await app.invoke("mcp_add_server", { deskId, config: httpConfig("Held", `${fakes.origin}/mcp-held/mcp`) });
    assert.equal(added.ok, true, JSON.stringify(added));
    try {
      await d.navigate().refresh();
      await h.waitView("app");
      // The desk's servers connect side by side: the others are ready soon
      // after the reload, the held one stays connecting.
      const notice = await h.waitText(".composer .composer-status", "1 tool server is still connecting", 30000);
      assert.equal(notice, "1 tool server is still connecting; its tools are not ready yet.");
      // Send, the model selector, Workflow and attach stay where they are
      // and usable.
      const covered = await d.executeScript(`
        const out = [];
        for (const b of document.querySelectorAll('.composer-bar button, .composer-bar select')) {
          const r = b.getBoundingClientRect();
          const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          if (!b.contains(top) && top !== b) out.push(b.getAttribute('aria-label') || b.innerText);
        }
        return out;`);
      assert.deepEqual(covered, []);
      await h.type("#message-input", "Is everything ready?");
      await shootBothSizes(app, "server-state-composer-connecting", () => h.horizontalOverflow());
      assert.match(await d.executeScript("return document.querySelector('button[aria-label=Send]').getAttribute('aria-describedby')"), /servers-connecting/);
    } finally {
      for (const res of held.splice(0)) {
        res.writeHead(404, { "content-type": "text/plain" });
        res.end("not here");
      }
      delete fakes.handlers["/mcp-held/"];
    }
    await h.waitGone(".composer .composer-status", 30000);
    await app.invoke("mcp_delete_server", { serverId: added.value.id, deskId });
  });
});
