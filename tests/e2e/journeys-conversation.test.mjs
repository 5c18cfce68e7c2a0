// Journeys through the conversation view in the real window: leaving a
// conversation while its turn runs and coming back, a tool call the server
// answers as failed, the header chip with one working and one failed tool
// server, Esc and focus around dialogs and menus, the collapsed sidebar, the
// resources table in a narrow window, and the chip while a server of a
// second desk is still starting. One application on the Help Desk with two
// servers: our fixture server (stdio) and an HTTP server whose address
// answers 404, so it fails.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, beforeEach, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { armEsc as armEscFor, chatPage, descendants, FIXTURE_SERVER_CONFIG, shootBothSizes, skipOnboarding, startWithFakes, stopAll, useWithoutAccount, waitFor, settlePage, withBodyFocus } from "./harness.mjs";
import { anthropicText, anthropicToolUse } from "./fakes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

const shoot = (app, name) => shootBothSizes(app, `journeys-${name}`, () => chatPage(app).horizontalOverflow());

// Presses a key where focus is (the page body when nothing has it).
const press = (app, key) => app.driver.actions().sendKeys(key).perform();

// What has focus: a short description to compare against.
const focused = (app) =>
  app.driver.executeScript(`
    const e = document.activeElement;
    if (!e || e === document.body) return "body";
    return e.getAttribute("aria-label") || e.getAttribute("title") || e.innerText.trim() || e.tagName;`);

// The fixture server's processes, as the application started them.
const fixtureServers = (app) =>
  descendants(app.driverProcess.pid)
    .map(([pid]) => pid)
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("fixture_server.mjs");
      } catch {
        return false; // gone meanwhile
      }
    });

// A tool call the model asks for, by the name the application offered.
function call(request, id, name, input) {
  const offered = (request.tools ?? []).map((t) => t.name);
  assert.ok(offered.includes(name), `the request offers ${name} (${offered.join(", ")})`);
  return anthropicToolUse(id, name, input);
}

describe("conversation journeys", () => {
  let fakes;
  let app;
  beforeEach(() => settlePage(app));
  let deskId;

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    const h = chatPage(app);
    await useWithoutAccount(h, "Jo", "jo@example.test");
    await skipOnboarding(app, h, async () => {
      deskId = (await app.invoke("get_desks")).value[0].id;
      const servers = [
        FIXTURE_SERVER_CONFIG,
        { name: "Broken", transport_type: "HttpStreamable", args: [], env: {}, url: `${fakes.origin}/no-mcp-here`, headers: {} },
      ];
      for (const config of servers) {
        const added = await app.invoke("mcp_add_server", { deskId, config });
        assert.equal(added.ok, true, JSON.stringify(added));
      }
    });
    // The fixture's tools are offered from here on.
    await waitFor("the fixture server to connect", async () =>
      JSON.stringify(await app.invoke("mcp_get_all_server_statuses", { deskId })).includes('"Connected"'), { timeout: 30000 });
  });

  after(() => stopAll(app, fakes));

  it("counts the connected server first and keeps its dot green while the other failed", async () => {
    const h = chatPage(app);
    // The fixture's connection was waited for; the other server's failure
    // is settled on its own, before or after it.
    await waitFor("the chip to count both servers", async () => (await h.text(".header .chip")).trim() === "1 connected · 1 failed", {
      timeout: 30000,
    }).catch(async () => assert.equal((await h.text(".header .chip")).trim(), "1 connected · 1 failed"));
    assert.equal(await app.driver.executeScript("return document.querySelector('.header .chip .dot').className"), "dot ok");
    // The servers screen still says which one failed, in a sentence, the
    // native text under Details.
    await h.click("Tool servers");
    await h.waitText("[data-server='Broken'] .server-status", "Error");
    await h.waitText("[data-server='Fixture'] .server-status", "Connected ·");
    const failure = await app.driver.executeScript(`
      const row = document.querySelector("[data-server='Broken']");
      return {text: row.querySelector(".server-failure .error-text")?.innerText ?? "",
              details: row.querySelector(".server-failure .notice-detail-text")?.textContent ?? ""};`);
    assert.equal(failure.text, "Could not connect to Broken: the server answered HTTP 404.");
    assert.match(failure.details, /^Failed to establish HTTP connection: .*HTTP 404 Not Found$/);
    await app.driver.executeScript("document.querySelectorAll('.server-failure details').forEach((d) => { d.open = true; })");
    await shoot(app, "server-failure-text");
    await h.click("New chat");
    await shoot(app, "chip-connected-and-failed");
  });

  it("leaves a conversation during a slow tool and comes back: each item once, the running call kept", async () => {
    const h = chatPage(app);
    const message = "Wait four seconds with the slow tool.";
    // The fixture server is held still from the moment the model asks for
    // the call until the test has been away and back: the call runs for as
    // long as that takes, however slow the machine.
    const held = [];
    fakes.chatScript.push(
      (req, res, request) => {
        held.push(...fixtureServers(app));
        for (const pid of held) process.kill(pid, "SIGSTOP");
        return fakes.anthropicReply(res, request, [anthropicText("Starting the slow tool."), call(request, "toolu_j1", "slow", { ms: 4000 })]);
      },
      (req, res, request) => fakes.anthropicReply(res, request, [anthropicText("The wait is over.")]),
    );
    try {
      await h.send(message);
      await waitFor("a running tool card", async () => (await h.items()).find((i) => i.kind === "tool" && i.state === "loading"), { interval: 50 });
      assert.ok(held.length > 0, "the fixture server is held");

      // Away to Settings, then the same conversation again from the sidebar.
      await h.click("Settings");
      await h.waitText(".header h1", "Settings");
      await h.openConversation(message);
      // The items as they first showed again.
      const back = await waitFor("the conversation again", async () => {
        const items = await h.items();
        return items.some((i) => i.kind === "tool") ? items : null;
      });
      assert.deepEqual(back.map((i) => i.kind), ["user", "assistant", "tool"], JSON.stringify(back));
      assert.equal(back[2].state, "loading", "the call still runs");
      await shoot(app, "reentered-running");
    } finally {
      for (const pid of held) {
        try {
          process.kill(pid, "SIGCONT");
        } catch {
          // gone meanwhile
        }
      }
    }

    await waitFor("the final answer", async () => (await h.items()).some((i) => i.text.includes("The wait is over.")), { timeout: 20000 });
    await h.idle();
    const done = await h.items();
    assert.deepEqual(done.map((i) => i.kind), ["user", "assistant", "tool", "assistant"], JSON.stringify(done));
    assert.equal(done[2].state, "completed");
    assert.equal(done.filter((i) => i.text.includes(message)).length, 1);
    assert.equal(done.filter((i) => i.text.includes("Starting the slow tool.")).length, 1);

    // The closed model selector names the model only, uncut in the small window.
    await h.setSize(800, 600);
    const label = await app.driver.executeScript(
      "const e = document.querySelector('.model-select .model-name'); return {text: e.textContent, cut: e.scrollWidth > e.clientWidth};",
    );
    assert.deepEqual(label, { text: "Claude Sonnet 4.5", cut: false });
    await h.setSize(1200, 800);
  });

  it("shows a call the server answered as failed as Failed with its error, live and after a reload", async () => {
    const h = chatPage(app);
    const message = "Try the tool that fails.";
    await h.newChat();
    fakes.chatScript.push(
      (req, res, request) => fakes.anthropicReply(res, request, [call(request, "toolu_j2", "tool_error", {})]),
      (req, res, request) => fakes.anthropicReply(res, request, [anthropicText("The tool reported a failure.")]),
    );
    await h.send(message);
    await waitFor("the final answer", async () => (await h.items()).some((i) => i.text.includes("The tool reported a failure.")), { timeout: 20000 });
    await h.idle();

    const check = async (when) => {
      const tool = (await h.items()).find((i) => i.kind === "tool");
      assert.equal(tool.state, "error", `${when}: ${JSON.stringify(tool)}`);
      assert.match(tool.text, /tool_error\s+Failed · \d+(\.\d)? m?s/, when);
      assert.ok(!tool.text.includes("Completed"), when);
      await h.clickOn(".item-tool .tool-head");
      const body = await waitFor("the expanded card", async () => {
        const t = await h.content(".item-tool .tool-body");
        return t.includes("Error") ? t : null;
      });
      assert.match(body, /Error\s*Show raw\s*it went wrong/, when);
      // The error's raw form is one press away, as a result's is; the button
      // names what pressing it does.
      await h.clickOn(".item-tool .tool-result-head button");
      await waitFor("the raw error", async () => (await h.content(".item-tool .tool-body .codeblock")).includes("it went wrong"));
      assert.equal(await h.content(".item-tool .tool-result-head button"), "Hide raw", when);
      await h.clickOn(".item-tool .tool-result-head button");
      await h.waitGone(".item-tool .tool-body .codeblock");
    };
    await check("live");
    await shoot(app, "tool-failed");

    await app.driver.navigate().refresh();
    await h.waitView("app");
    await h.openConversation(message);
    await waitFor("the stored items", async () => (await h.items()).some((i) => i.kind === "tool"));
    await check("after a reload");
  });

  it("a tool's image the page cannot decode is said in words, beside its text", async () => {
    const h = chatPage(app);
    const message = "Show me the mixed answer.";
    // In the conversation the last test left open: the list stays as the
    // later tests expect it.
    fakes.chatScript.push(
      (req, res, request) => fakes.anthropicReply(res, request, [call(request, "toolu_j3", "mixed_content", {})]),
      (req, res, request) => fakes.anthropicReply(res, request, [anthropicText("The tool answered.")]),
    );
    await h.send(message);
    await waitFor("the final answer", async () => (await h.items()).some((i) => i.text.includes("The tool answered.")), { timeout: 20000 });
    await h.idle();
    const heads = await app.driver.findElements({ css: ".item-tool .tool-head" });
    await app.driver.executeScript("arguments[0].scrollIntoView({block: 'center'})", heads.at(-1));
    await heads.at(-1).click();
    const result = await waitFor("the image's words", async () => {
      const text = await app.driver.executeScript("return [...document.querySelectorAll('.item-tool .tool-result')].at(-1)?.innerText ?? ''");
      return text.includes("could not be shown") ? text : null;
    });
    assert.match(result, /hello/);
    assert.match(result, /The tool's image could not be shown \(image\/png\)\./);
    assert.equal(await app.driver.executeScript("return [...document.querySelectorAll('.item-tool .tool-result')].at(-1).querySelectorAll('img').length"), 0);
    await shoot(app, "tool-image-undecodable");
  });

  it("Esc closes each dialog and menu, after a failed test too, and focus returns to the opener", async () => {
    const h = chatPage(app);
    const d = app.driver;
    // A connection test that fails: the dialog stays usable by keyboard.
    await h.click("Tool servers");
    await h.click("New server");
    await h.type("#server-name", "Nowhere");
    await (await h.find("input[name=server-kind]:not(:checked)")).click();
    await h.type("#server-url", `${fakes.origin}/no-mcp-here`);
    await h.click("Test connection");
    // A rejected test carries its text alone: shown as sent.
    await h.waitText("[role=dialog] [role=alert]", "Failed to initialize HTTP MCP server 'Nowhere': HTTP 404 Not Found");
    await shoot(app, "failed-test");
    await press(app, Key.ESCAPE);
    await h.waitGone("[role=dialog]");
    assert.equal(await focused(app), "New server");

    // Opened by a button, by a row's menu and the user menu.
    const openers = [
      ["New desk", async () => h.click("New desk"), "[role=dialog]"],
      ["Actions for Help Desk", async () => {
        // By keyboard: the row's menu is one arrow to the right of the row.
        await (await h.find("nav[aria-label=Desks] button.row-btn[title='Help Desk']")).click();
        await press(app, Key.ARROW_RIGHT);
        assert.equal(await focused(app), "Actions for Help Desk");
        await press(app, Key.ENTER);
        await waitFor("the desk menu", async () => (await focused(app)) === "Desk settings");
        await press(app, Key.ENTER);
      }, "[role=dialog]"],
      ["Jo", async () => (await h.find(".sidebar-footer button[aria-haspopup=menu]")).click(), ".sidebar-footer [role=menu]"],
    ];
    for (const [opener, open, popup] of openers) {
      await open();
      await h.find(popup);
      await press(app, Key.ESCAPE);
      await h.waitGone(popup);
      assert.equal(await focused(app), opener, `focus after Esc on what ${opener} opened`);
    }

    // The conversation list is one Tab stop; the arrows move inside it.
    const rows = await d.executeScript(`
      const buttons = [...document.querySelectorAll("nav[aria-label=Conversations] button")];
      return {stops: buttons.filter((b) => b.tabIndex >= 0).map((b) => b.title),
              titles: [...document.querySelectorAll("nav[aria-label=Conversations] button.row-btn")].map((b) => b.title)};`);
    assert.equal(rows.stops.length, 1, JSON.stringify(rows));
    assert.ok(rows.titles.length >= 3, JSON.stringify(rows));
    const at = rows.titles.indexOf(rows.stops[0]);
    await (await h.find(`nav[aria-label=Conversations] button.row-btn[title=${JSON.stringify(rows.stops[0])}]`)).click();
    await press(app, Key.ARROW_DOWN);
    assert.equal(await focused(app), rows.titles[(at + 1) % rows.titles.length]);
    await press(app, Key.TAB);
    assert.equal(await d.executeScript("return !!document.activeElement.closest('nav[aria-label=Conversations]')"), false);
  });

  it("closes each kind of popup on an Esc pressed the moment it is in the page", async () => {
    const h = chatPage(app);
    const d = app.driver;
    // Esc goes to whatever holds focus from the very task that puts the
    // popup in the page, before any frame is drawn: what a fast user or a
    // slow machine does.
    const armEsc = (selector) => armEscFor(app, selector);
    // Report an Issue on its first open after a fresh start:
    // first-open-esc.test.mjs.
    const deskRow = "nav[aria-label=Desks] button.row-btn[title='Help Desk']";
    const openDeskMenu = async () => {
      await (await h.find(deskRow)).click();
      await press(app, Key.ARROW_RIGHT);
      await press(app, Key.ENTER);
      await waitFor("the desk menu", async () => (await focused(app)) === "Desk settings");
    };
    const popups = [
      ["the New desk dialog", "[role=dialog]", () => h.click("New desk")],
      ["the Report an Issue dialog", "[role=dialog]", () => h.click("Report an Issue")],
      ["a desk row's menu", "[role=menu]", async () => {
        await (await h.find(deskRow)).click();
        await press(app, Key.ARROW_RIGHT);
        await press(app, Key.ENTER);
      }],
      ["the Desk settings dialog", "[role=dialog]", () => press(app, Key.ENTER), openDeskMenu],
      ["the user menu", ".sidebar-footer [role=menu]", async () => (await h.find(".sidebar-footer button[aria-haspopup=menu]")).click()],
      ["the New server dialog", "[role=dialog]", () => h.click("New server"), () => h.click("Tool servers")],
    ];
    try {
      for (const [name, selector, open, before] of popups) {
        await before?.();
        await armEsc(selector);
        await open();
        await waitFor(`${name} to be closed by the Esc sent as it appeared`, async () =>
          d.executeScript("return window.__escSent && !document.querySelector(arguments[0])", selector), { timeout: 5000 });
      }
      // The context panel is a drawer below 1120 px: it answers Esc too, and
      // leaves the composer's Send button in reach.
      await (await h.find(deskRow)).click();
      await h.find("#message-input");
      await h.setSize(800, 600);
      await h.click("Context panel");
      await h.find(".context-panel.drawer");
      const covered = await d.executeScript(`
        const send = [...document.querySelectorAll(".composer button")].find((b) => b.getAttribute("aria-label") === "Send" || b.innerText.trim() === "Send");
        const r = send.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return send.contains(top) ? "" : (top?.outerHTML ?? "nothing").slice(0, 120);`);
      assert.equal(covered, "", "Send is in reach with the drawer open");
      await shoot(app, "drawer-open");
      await h.setSize(800, 600);
      // The drawer covers the header's toggle; it closes by its own button.
      await h.click("Close panel");
      await h.waitGone(".context-panel");
      await armEsc(".context-panel.drawer");
      await h.click("Context panel");
      await waitFor("the drawer to be closed by the Esc sent as it appeared", async () =>
        d.executeScript("return window.__escSent && !document.querySelector('.context-panel')"), { timeout: 5000 });
    } finally {
      await h.setSize(1200, 800);
    }
  });

  it("collapses the sidebar alone: the context panel keeps its headings and server names, rows keep a mark and title", async () => {
    const h = chatPage(app);
    await h.click("Collapse sidebar");
    await h.click("Context panel");
    try {
      await checkCollapsed(app);
    } finally {
      await h.click("Context panel");
      await h.click("Collapse sidebar");
    }
  });

  async function checkCollapsed(app) {
    const h = chatPage(app);
    const d = app.driver;
    await h.find(".context-panel");
    const seen = await d.executeScript(`
      const shown = (e) => !!e && e.getClientRects().length > 0 && e.innerText.trim() !== "";
      const panel = document.querySelector(".context-panel");
      return {
        headings: [...panel.querySelectorAll("h3")].filter(shown).map((e) => e.innerText.trim()),
        servers: [...panel.querySelectorAll("li .label")].filter(shown).map((e) => e.innerText.trim()),
        rows: [...document.querySelectorAll("nav[aria-label=Conversations] button.row-btn")].map((b) => ({
          title: b.title, mark: [...b.querySelectorAll("svg")].some((s) => s.getClientRects().length > 0),
        })),
        sidebarLabels: [...document.querySelectorAll(".sidebar .label")].filter(shown).length,
      };`);
    assert.deepEqual(seen.headings.map((t) => t.toLowerCase()), ["files in this conversation", "tool servers"]);
    assert.deepEqual(seen.servers.sort(), ["Broken", "Fixture"]);
    assert.equal(seen.sidebarLabels, 0);
    assert.ok(seen.rows.length >= 3, JSON.stringify(seen.rows));
    for (const row of seen.rows) {
      assert.ok(row.title, JSON.stringify(row));
      assert.ok(row.mark, `a mark on the collapsed row ${row.title}`);
    }
    await shoot(app, "collapsed-sidebar");
  }

  it("keeps the resources table whole in a narrow window: names on one line, sizes unbroken, actions in one line", async () => {
    const h = chatPage(app);
    // The user's Documents folder: the compiled file scope holds its files.
    const folder = path.join(app.home, "Documents");
    mkdirSync(folder, { recursive: true });
    const files = [
      ["a-rather-long-name-for-quarterly-planning-notes.txt", "notes\n".repeat(400)],
      ["sales.csv", "region,total\nnorth,1\nsouth,2\n"],
      ["tiny.md", "# hi\n"],
    ];
    for (const [name, text] of files) {
      writeFileSync(path.join(folder, name), text);
      assert.equal((await app.invoke("add_or_get_resource", { filePath: path.join(folder, name) })).ok, true);
    }
    await h.click("Resources");
    await h.waitText(".data-table", "quarterly");
    for (const [w, hgt] of [[1200, 800], [800, 600]]) {
      await h.setSize(w, hgt);
      // The full sidebar and no context panel: the narrowest main panel.
      assert.equal(await app.driver.executeScript("return document.querySelector('.app').classList.contains('collapsed') || !!document.querySelector('.context-panel')"), false);
      const rows = await app.driver.executeScript(`
        const page = document.querySelector(".page").getBoundingClientRect();
        // Lines of an element's text: one box per line.
        const lines = (e) => {
          const range = document.createRange();
          range.selectNodeContents(e);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        };
        return [...document.querySelectorAll(".data-table tbody tr")].map((tr) => {
          const name = tr.querySelector(".resource-name");
          const cells = tr.querySelectorAll("td");
          const buttons = [...tr.querySelectorAll("button")];
          return {
            file: tr.dataset.resource,
            nameLines: lines(name), cut: name.scrollWidth > name.clientWidth, title: name.title,
            typeLines: lines(cells[1]), sizeLines: lines(cells[2]),
            buttonTops: new Set(buttons.map((b) => Math.round(b.getBoundingClientRect().top))).size,
            labels: buttons.map((b) => b.getAttribute("aria-label")),
            right: Math.round(Math.max(...buttons.map((b) => b.getBoundingClientRect().right))),
            page: Math.round(Math.min(page.right, window.innerWidth)),
          };
        });`);
      // The suite's files, each once.
      assert.deepEqual(
        files.map(([name]) => rows.filter((r) => r.file === name).length),
        files.map(() => 1),
        JSON.stringify(rows.map((r) => r.file)),
      );
      for (const row of rows) {
        const at = `${row.file} at ${w}×${hgt}`;
        assert.equal(row.nameLines, 1, `${at}: the name on one line`);
        assert.equal(row.title, row.file, `${at}: the whole name on hover`);
        assert.equal(row.typeLines, 1, `${at}: the type unbroken`);
        assert.equal(row.sizeLines, 1, `${at}: the size unbroken`);
        assert.equal(row.buttonTops, 1, `${at}: the actions in one line`);
        assert.deepEqual(row.labels, [`Preview ${row.file}`, `Open ${row.file} in system viewer`, `Delete ${row.file}`], at);
        assert.ok(row.right <= row.page, `${at}: the actions inside the page ${JSON.stringify(row)}`);
      }
      const long = rows.find((r) => r.file.startsWith("a-rather-long"));
      if (w === 800) assert.ok(long.cut, "the long name is cut with an ellipsis at 800×600");
    }
    // Focused, the long name shows whole.
    await app.driver.executeScript("document.querySelector(\"tr[data-resource^='a-rather-long'] .resource-name\").focus()");
    const shown = await app.driver.executeScript(`
      const e = document.querySelector("tr[data-resource^='a-rather-long'] .resource-name");
      return e.scrollWidth <= e.clientWidth && e.innerText.includes("quarterly-planning-notes.txt");`);
    assert.equal(shown, true, "the whole name while focused");
    await app.screenshot("journeys-resources-focused-name-800x600");
    await withBodyFocus("the test takes focus off the name it focused itself", app.driver, () =>
      app.driver.executeScript("document.activeElement.blur()"),
    );
    await h.setSize(1200, 800);
    await shoot(app, "resources");
  });

  it("counts a server still starting in the neutral colour beside one that failed", async () => {
    const h = chatPage(app);
    // A server that answers only when the test lets it: it stays
    // "Connecting" until then, however slow the machine.
    const held = [];
    const notHere = (res) => {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not here");
    };
    fakes.handlers["/slow-mcp"] = (req, res) => held.push(res);
    await h.click("New desk");
    await h.type("#desk-name", "Starting");
    await h.click("Create desk");
    await h.waitGone("[role=dialog]");
    const starting = (await app.invoke("get_desks")).value.find((d) => d.name === "Starting");
    const ids = {};
    for (const [name, where] of [["Broken", "/no-mcp-here"], ["Slow", "/slow-mcp"]]) {
      const config = { name, transport_type: "HttpStreamable", args: [], env: {}, url: `${fakes.origin}${where}`, headers: {} };
      const added = await app.invoke("mcp_add_server", { deskId: starting.id, config });
      assert.equal(added.ok, true, JSON.stringify(added));
      ids[name] = added.value.id;
    }
    // Picked again: the desk's servers connect, one after the other, the
    // newest first (servers added within one second in the database's
    // order). Broken may therefore wait behind the held Slow; it is
    // connected on its own too, as its row's Connect does.
    await (await h.find("nav[aria-label=Desks] button.row-btn[title='Help Desk']")).click();
    await h.waitText(".header h1", "Help Desk");
    await (await h.find("nav[aria-label=Desks] button.row-btn[title='Starting']")).click();
    const refused = await app.invoke("mcp_connect_server", { deskId: starting.id, serverId: String(ids.Broken) });
    assert.equal(refused.ok, false, JSON.stringify(refused));
    const chip = () => app.driver.executeScript("const c = document.querySelector('.header .chip'); return {text: c.innerText.trim(), dot: c.querySelector('.dot').className};");
    // What the chip last read, for the failure message.
    let read = null;
    const seen = await waitFor("one server connecting beside one failed", async () => {
      const c = await chip();
      read = c.text;
      return c.text === "1 connecting · 1 failed" ? c : null;
    }, { timeout: 30000 }).catch(async (error) => {
      const native = await app.invoke("mcp_get_all_server_statuses", { deskId: starting.id });
      throw new Error(`${error.message}; the chip last read "${read}"; the native states: ${JSON.stringify(native)}`);
    });
    assert.equal(seen.dot, "dot warn");
    await app.screenshot("journeys-chip-connecting-1200x800");
    await h.click("Tool servers");
    await h.waitText("[data-server='Slow'] .server-status", "Connecting");
    await app.screenshot("journeys-servers-connecting-1200x800");
    fakes.handlers["/slow-mcp"] = (req, res) => notHere(res);
    for (const res of held.splice(0)) notHere(res);
    const ended = await waitFor("the slow server to fail too", async () => {
      const c = await chip();
      return c.text === "2 servers failed" ? c : null;
    }, { timeout: 30000 });
    assert.equal(ended.dot, "dot error");
    delete fakes.handlers["/slow-mcp"];
  });
});
