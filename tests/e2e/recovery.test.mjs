// The window's web content process killed in the middle of a chat turn: the
// window notices, logs it and loads the page again; the page's own start-up
// signs the user in again and opens the desk that was open; the turn that
// was running ends as cancelled in the store, and the next turn works.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, beforeEach, describe, it } from "node:test";
import { descendants, onboard, pageOf, signInByEmail, sleep, startDriver, startWithFakes, stopAll, waitFor, settlePage } from "./harness.mjs";
import { GOOD_KEY, GOOD_PASSWORD } from "./fakes.mjs";

const STUCK_MESSAGE = "This question never gets an answer.";
const NEXT_MESSAGE = "Are you back?";

function page(app) {
  const h = pageOf(app, { timeout: 20000, textTimeout: 20000 });
  h.activeDesk = () =>
    app.driver.executeScript("return document.querySelector('nav[aria-label=Desks] [aria-current=true]')?.innerText ?? ''");
  return h;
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
  return startDriver(app.env, { targetAddress: address });
}

const webProcesses = (app) =>
  descendants(app.driverProcess.pid)
    .filter(([, name]) => name.startsWith("WebKitWebProces"))
    .map(([pid]) => pid);

describe("web content process loss", () => {
  let fakes;
  let app;
  beforeEach(() => settlePage(app));
  // The first chat request is held open: the turn is running until the
  // page's process dies.
  const held = [];
  let second = null;

  before(async () => {
    ({ fakes, app } = await startWithFakes({
      script(fakes) {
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
      },
    }));
  });

  after(async () => {
    second?.driverProcess.kill("SIGTERM");
    await stopAll(app, fakes);
  });

  it("signs in, onboards and opens a desk of its own", async () => {
    const h = page(app);
    await signInByEmail(h, "ada@example.test", GOOD_PASSWORD);
    await onboard(h, null, async () => {
      await h.type("#api-key", GOOD_KEY);
      await h.click("Verify and continue");
    });
    await h.click("New desk");
    await h.type("#desk-name", "Recovery");
    await h.click("Create desk");
    await waitFor("Recovery to be active", async () => (await h.activeDesk()).includes("Recovery"));
  });

  it("reloads after the web process is killed during a turn; the turn ends as cancelled", async () => {
    const h = page(app);
    await h.send(STUCK_MESSAGE);
    await waitFor("the model request to be held", () => held.length === 1);

    const before = webProcesses(app);
    assert.ok(before.length >= 1, "the window has a web process");
    const loggedBefore = app.lines("web process of window main ended").length;
    for (const pid of before) process.kill(pid, "SIGKILL");

    await waitFor("the window to notice", () => app.lines("web process of window main ended (crashed); reloading").length > loggedBefore);
    // The page-lost signal ends the turn after the line above is written.
    await waitFor("the running turn to be ended", () => app.lines("cancelled 1 running chat turn(s) of the lost page").length >= 1);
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
    let stuckIn = null;
    for (const conversation of conversations.value) {
      const loaded = await app.invoke("load_chat_message_items", { conversationId: conversation.id });
      if (loaded.value.some((i) => i.content === STUCK_MESSAGE)) stuckIn = conversation.id;
    }
    assert.ok(stuckIn, "the stuck message is stored");
    // The turn's own thread stores the cancellation once its model call
    // gives up, after the turn was ended above.
    const items = await waitFor("the cancellation to be stored", async () => {
      const loaded = (await app.invoke("load_chat_message_items", { conversationId: stuckIn })).value;
      return loaded.some((i) => i.item_type === "system") ? loaded : null;
    });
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
    await h.send(NEXT_MESSAGE);
    await h.waitText("body", "Hello from the fake model.", 30000);
    await sleep(200);
    await app.screenshot("recovery-next-turn");
  });
});
