// The window's web content process killed in the middle of a chat turn: the
// window notices, logs it and loads the page again; the page's own start-up
// signs the user in again and opens the desk that was open; the turn that
// was running ends as cancelled in the store, and the next turn works.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:net";
import { after, before, describe, it } from "node:test";
import { Builder, By, until } from "selenium-webdriver";
import { AppSession, sleep, waitFor } from "./harness.mjs";
import { Fakes, GOOD_KEY, GOOD_PASSWORD } from "./fakes.mjs";

const STUCK_MESSAGE = "This question never gets an answer.";
const NEXT_MESSAGE = "Are you back?";

function page(app) {
  const d = app.driver;
  const h = {
    async find(css, timeout = 20000) {
      const element = await d.wait(until.elementLocated(By.css(css)), timeout, `waiting for ${css}`);
      await d.wait(until.elementIsVisible(element), timeout, `waiting for ${css} to show`);
      return element;
    },
    async click(text, timeout = 20000) {
      const xpath = `//button[normalize-space(.)=${JSON.stringify(text)} or @aria-label=${JSON.stringify(text)}]`;
      const element = await d.wait(until.elementLocated(By.xpath(xpath)), timeout, `waiting for button ${text}`);
      await d.wait(until.elementIsVisible(element), timeout);
      await d.wait(until.elementIsEnabled(element), timeout, `waiting for button ${text} to be enabled`);
      await element.click();
    },
    async type(css, value) {
      const element = await h.find(css);
      await element.clear();
      await element.sendKeys(value);
    },
    view: () => d.executeScript("return document.getElementById('app-root')?.dataset.view"),
    async waitView(view, timeout = 30000) {
      await waitFor(`view ${view}`, async () => (await h.view()) === view, { timeout });
    },
    async waitText(fragment, timeout = 20000) {
      return waitFor(`the page to show ${fragment}`, async () => {
        const body = await d.executeScript("return document.body.innerText");
        return body.includes(fragment) ? body : null;
      }, { timeout });
    },
    activeDesk: () =>
      d.executeScript("return document.querySelector('nav[aria-label=Desks] [aria-current=true]')?.innerText ?? ''"),
  };
  return h;
}

// Descendants of `root` (inclusive) as [pid, command name] pairs.
function descendants(root) {
  const parentOf = new Map();
  const nameOf = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      nameOf.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      parentOf.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const wanted = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, parent] of parentOf) {
      if (wanted.has(parent) && !wanted.has(pid)) {
        wanted.add(pid);
        grew = true;
      }
    }
  }
  for (const pid of wanted) if (nameOf.has(pid)) out.push([pid, nameOf.get(pid)]);
  return out;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The driver's session ends with the web process it drove. A second driver
// attaches to the still running application through the remote-automation
// address the first driver started it with.
async function reattach(app) {
  const ui = descendants(app.driverProcess.pid).find(([, name]) => name.startsWith("quillmar-tandem"));
  assert.ok(ui, "the application still runs");
  const address = readFileSync(`/proc/${ui[0]}/environ`, "utf8")
    .split("\0")
    .find((entry) => entry.startsWith("WEBKIT_INSPECTOR_SERVER="))
    ?.slice("WEBKIT_INSPECTOR_SERVER=".length);
  assert.ok(address, "the application listens for automation");
  const port = await freePort();
  const driverProcess = spawn(process.env.WEBKIT_WEBDRIVER ?? "WebKitWebDriver", [`--port=${port}`], {
    env: app.env,
    stdio: "ignore",
  });
  await waitFor("the second driver to listen", () => fetch(`http://127.0.0.1:${port}/status`).then((r) => r.ok));
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "Quillmar Tandemix", "webkitgtk:browserOptions": { targetAddress: address } })
    .build();
  return { driver, driverProcess };
}

const webProcesses = (app) =>
  descendants(app.driverProcess.pid)
    .filter(([, name]) => name.startsWith("WebKitWebProces"))
    .map(([pid]) => pid);

describe("web content process loss", () => {
  let fakes;
  let app;
  // The first chat request is held open: the turn is running until the
  // page's process dies.
  const held = [];
  let second = null;

  before(async () => {
    fakes = await new Fakes().start();
    const answer = fakes.anthropic.bind(fakes);
    fakes.anthropic = (req, res, request) => {
      const last = request.messages?.at(-1)?.content;
      const text = typeof last === "string" ? last : JSON.stringify(last ?? "");
      if (text.includes(STUCK_MESSAGE) && held.length === 0) {
        held.push(res);
        return;
      }
      return answer(req, res, request);
    };
    app = await new AppSession({ env: { TANDEMIX_TEST_ORIGIN: fakes.origin } }).start();
  });

  after(async () => {
    second?.driverProcess.kill("SIGTERM");
    await app?.stop();
    await fakes?.stop();
  });

  it("signs in, onboards and opens a desk of its own", async () => {
    const h = page(app);
    await h.waitView("signin");
    await h.type("#signin-email", "ada@example.test");
    await h.type("#signin-password", GOOD_PASSWORD);
    await h.click("Sign in");
    await h.waitView("onboarding");
    await h.waitText("Step 3 of 5");
    await h.click("Skip");
    await h.waitText("Add your API key");
    await h.type("#api-key", GOOD_KEY);
    await h.click("Verify and continue");
    await h.waitText("Create your first desk");
    await h.click("Skip");
    await h.waitView("app");
    await h.click("New desk");
    await h.type("#desk-name", "Recovery");
    await h.click("Create desk");
    await waitFor("Recovery to be active", async () => (await h.activeDesk()).includes("Recovery"));
  });

  it("reloads after the web process is killed during a turn; the turn ends as cancelled", async () => {
    const h = page(app);
    await h.type("#message-input", STUCK_MESSAGE);
    await h.click("Send");
    await waitFor("the model request to be held", () => held.length === 1);

    const before = webProcesses(app);
    assert.ok(before.length >= 1, "the window has a web process");
    const loggedBefore = app.lines("web process of window main ended").length;
    for (const pid of before) process.kill(pid, "SIGKILL");

    await waitFor("the window to notice", () => app.lines("web process of window main ended (crashed); reloading").length > loggedBefore);
    assert.ok(app.lines("cancelled 1 running chat turn(s) of the lost page").length >= 1, "the running turn was ended");
    await waitFor("a new web process", () => webProcesses(app).some((pid) => !before.includes(pid)), { timeout: 30000 });
    second = await reattach(app);
    app.driver = second.driver;

    // The page's own start-up: the session and the open desk come back.
    const again = page(app);
    await again.waitView("app", 40000);
    await waitFor("Recovery to be active again", async () => (await again.activeDesk()).includes("Recovery"), { timeout: 20000 });

    // The store: the user's message and the cancellation, once each.
    const desks = await app.invoke("get_desks");
    assert.equal(desks.ok, true, JSON.stringify(desks));
    const desk = desks.value.find((d) => d.name === "Recovery");
    const conversations = await app.invoke("get_conversations_for_desk", { deskId: desk.id });
    let items;
    for (const conversation of conversations.value) {
      const loaded = await app.invoke("load_chat_message_items", { conversationId: conversation.id });
      if (loaded.value.some((i) => i.content === STUCK_MESSAGE)) items = loaded.value;
    }
    assert.ok(items, "the stuck message is stored");
    assert.deepEqual(
      items.map((i) => [i.item_type, i.content]),
      [
        ["user", STUCK_MESSAGE],
        ["system", "User cancelled interaction"],
      ],
    );
    await app.screenshot("recovery-after-reload");
  });

  it("the next turn works in the reloaded page", async () => {
    const h = page(app);
    await h.find("#message-input");
    // The reloaded page may open the last conversation or a new one; either
    // way a message goes through and is answered.
    await h.type("#message-input", NEXT_MESSAGE);
    await h.click("Send");
    await h.waitText("Hello from the fake model.", 30000);
    await sleep(200);
    await app.screenshot("recovery-next-turn");
  });
});
