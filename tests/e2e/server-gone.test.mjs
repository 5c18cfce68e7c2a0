// A remote tool server that goes away after it connected: the model's next
// call on it fails with the sentence, its row and the header stop counting
// it as connected, the next turn is offered none of its tools, and Connect
// brings it back once it is there again; a server that takes a call and
// answers late, or drops one call's answer (closes the connection without
// answering), stays connected. The server is a loopback one of this suite
// on a port of its own, speaking the streamable HTTP transport, so that
// stopping it leaves its port refusing.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, beforeEach, describe, it } from "node:test";
import { anthropicText } from "./fakes.mjs";
import { chatPage, FIXTURE_SERVER_CONFIG, settlePage, skipOnboarding, startWithFakes, stopAll, useWithoutAccount, waitFor } from "./harness.mjs";

const page = (app) => chatPage(app);
const GONE_TOOLS = ["gone_echo", "gone_slow", "gone_drop"];
const REACH = "Could not reach Gone. Check its address and your connection.";
const DROPPED = "Gone closed the connection before answering. Please try again.";

// Three tools: gone_echo answers at once, gone_slow after 3 s, gone_drop
// never (its connection is closed once the call is read).
function goneServer() {
  return createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      if (req.method === "DELETE") return res.writeHead(200).end();
      if (req.method !== "POST") return res.writeHead(405).end();
      const message = JSON.parse(body || "{}");
      if (message.id === undefined) return res.writeHead(202).end();
      const answer = (result) => {
        const text = JSON.stringify({ jsonrpc: "2.0", id: message.id, result });
        res.writeHead(200, { "content-type": "application/json", "mcp-session-id": "gone-1" });
        res.end(text);
      };
      switch (message.method) {
        case "initialize":
          return answer({ protocolVersion: message.params?.protocolVersion ?? "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "gone", version: "1.0.0" } });
        case "tools/list":
          return answer({ tools: GONE_TOOLS.map((name) => ({ name, description: `The ${name} tool`, inputSchema: { type: "object", properties: {} } })) });
        case "tools/call":
          if (message.params?.name === "gone_drop") return req.socket.destroy();
          if (message.params?.name === "gone_slow") return setTimeout(() => answer({ content: [{ type: "text", text: "late" }] }), 3000);
          return answer({ content: [{ type: "text", text: "echoed" }] });
        default:
          return answer({});
      }
    });
  });
}

const listen = (server, port) =>
  new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server.address().port));
  });

const close = (server) =>
  new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });

describe("a remote tool server that went away", () => {
  let fakes;
  let app;
  let deskId;
  let gone;
  let port;
  let goneId;
  beforeEach(() => settlePage(app));

  before(async () => {
    gone = goneServer();
    // The system picks the port; it is taken again when the server comes back.
    port = await listen(gone, 0);
    ({ fakes, app } = await startWithFakes());
    const h = page(app);
    await useWithoutAccount(h, "Gaia", "gaia@example.test");
    await skipOnboarding(app, h, async () => {
      deskId = (await app.invoke("get_desks")).value[0].id;
      const configs = [
        { ...FIXTURE_SERVER_CONFIG, name: "Local" },
        { name: "Gone", transport_type: "HttpStreamable", args: [], env: {}, url: `http://127.0.0.1:${port}/mcp`, headers: {} },
      ];
      for (const config of configs) {
        const added = await app.invoke("mcp_add_server", { deskId, config });
        assert.equal(added.ok, true, JSON.stringify(added));
        if (config.name === "Gone") goneId = String(added.value.id);
      }
    });
    await h.waitText(".header", "2 servers ·", 30000);
  });

  after(async () => {
    await stopAll(app, fakes);
    if (gone.listening) await close(gone);
  });

  const goneStatus = async () => (await app.invoke("mcp_get_all_server_statuses", { deskId })).value[goneId]?.status;

  async function lastCard(h) {
    await waitFor("a finished tool card", async () => (await h.items()).some((i) => i.kind === "tool" && (i.state === "error" || i.state === "completed")), { timeout: 30000 });
    await h.idle(30000);
    return (await h.items()).filter((i) => i.kind === "tool").at(-1);
  }

  it("a call the server answers after 3 s leaves it connected", async () => {
    const h = page(app);
    await h.newChat();
    fakes.callThenAnswer("gone_slow", "toolu_slow", "The slow tool answered.");
    await h.send("Run the slow tool.");
    const card = await lastCard(h);
    assert.equal(card.state, "completed");
    assert.equal(await goneStatus(), "Connected");
    await h.waitText(".header", "2 servers ·");
  });

  it("a call whose answer it drops fails with its own sentence and leaves it connected", async () => {
    const h = page(app);
    await h.newChat();
    fakes.callThenAnswer("gone_drop", "toolu_drop", "The answer was dropped.");
    await h.send("Run the drop tool.");
    const card = await lastCard(h);
    assert.equal(card.state, "error");
    const cardSelector = ".transcript article.item-tool";
    if (!(await h.text(`${cardSelector} .tool-body`))) await h.clickOn(`${cardSelector} .tool-head`);
    await waitFor(`the card to read "${DROPPED}"`, async () => (await h.content(`${cardSelector} .tool-body .error-text`)) === DROPPED, { timeout: 20000 });
    // Checked at once, and still answering: no status changed.
    assert.equal(await goneStatus(), "Connected");
    await h.waitText(".header", "2 servers ·");
  });

  it("once stopped, its first call fails with the sentence, it leaves Connected with its tools, and Connect brings it back", async () => {
    const h = page(app);
    const header = await h.text(".header");
    const [, tools] = /2 servers · (\d+) tools/.exec(header);
    await close(gone);

    await h.newChat();
    fakes.callThenAnswer("gone_echo", "toolu_gone", "The server could not be reached.");
    await h.send("Run the echo tool of Gone.");
    const card = await lastCard(h);
    assert.equal(card.state, "error");
    const failedAt = Date.now();
    const cardSelector = ".transcript article.item-tool";
    if (!(await h.text(`${cardSelector} .tool-body`))) await h.clickOn(`${cardSelector} .tool-head`);
    await waitFor(`the card to read "${REACH}"`, async () => (await h.content(`${cardSelector} .tool-body .error-text`)) === REACH, { timeout: 20000 });
    // It leaves Connected with the failed call, not at a later Disconnect.
    await waitFor("Gone to leave Connected", async () => (await goneStatus()) === "Error", { timeout: 10000 });
    assert.ok(Date.now() - failedAt < 10000);
    assert.ok((await app.pageEvents()).includes("mcp_status_changed"));
    await h.waitText(".header", "1 connected · 1 failed", 10000);

    // The next turn is offered none of its tools.
    fakes.chatScript.push((req, res, request) => {
      const offered = (request.tools ?? []).map((t) => t.name);
      assert.deepEqual(
        offered.filter((name) => GONE_TOOLS.includes(name)),
        [],
        `the request offers ${offered.join(", ")}`,
      );
      return fakes.anthropicReply(res, request, [anthropicText("Only Local's tools were offered.")]);
    });
    await h.send("What can you do now?");
    await h.waitText(".transcript", "Only Local's tools were offered.", 30000);
    assert.equal(fakes.chatScript.length, 0, "the turn was answered by the check above");

    await h.click("Tool servers");
    const row = "[data-server='Gone']";
    assert.equal(await h.waitText(`${row} .server-status`, "Error"), "Error");
    assert.equal((await h.text(`${row} .server-failure .error-text`)).trim(), REACH);
    const shot = await app.screenshot("server-gone-row-and-header");
    console.log(`screenshot: ${shot}`);

    // Back on its port: Connect restores it.
    await listen(gone, port);
    await h.click("Connect", { within: "//li[@data-server='Gone']" });
    await h.waitText(`${row} .server-status`, "Connected ·", 30000);
    await h.waitText(".header", `2 servers · ${tools} tools`, 30000);
  });
});
