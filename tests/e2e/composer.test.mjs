// The message input and the turn in the real window, against the loopback
// model fake: a draft with an attachment belongs to its conversation and
// survives other screens, a desk switch and a restart; a turn the model API
// failed (500) offers Retry, which is answered and stored once; and while
// the model works on an answer, the answer's place says so, with Stop.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { anthropicText } from "./fakes.mjs";
import { chatPage, settlePage, shootBothSizes, skipOnboarding, startApp, startWithFakes, stopAll, useWithoutAccount, waitFor } from "./harness.mjs";

const shoot = (app, name) => shootBothSizes(app, `composer-${name}`, () => chatPage(app).horizontalOverflow());

const DRAFT = "A thought I have not finished yet";
const SIDE_DRAFT = "Something for the side desk";
const FAILING = "Please answer even though the server trips first.";
const RETRIED_ANSWER = "Answered on the second try.";
const SLOW = "Take three seconds to answer.";
const SLOW_ANSWER = "That took a while.";
const STOPPED = "Take as long as you like.";

const inputValue = (app) => app.driver.executeScript("return document.querySelector('#message-input')?.value ?? null");
const chips = (app) =>
  app.driver.executeScript("return [...document.querySelectorAll('.composer .attach-chip')].map((c) => c.firstElementChild.textContent.trim())");

describe("the message input and the turn", () => {
  let fakes;
  let app;
  let home;
  let sideDeskId;
  // Model requests held open until the test (or the end) lets them go.
  const held = [];

  before(async () => {
    ({ fakes, app } = await startWithFakes({
      script(fakes) {
        // The suite's model: `fakes.mode` says how the next chat requests go.
        fakes.mode = "answer";
        const answer = fakes.anthropic.bind(fakes);
        fakes.anthropic = (req, res, request) => {
          if (fakes.mode === "fail") {
            res.writeHead(500, { "content-type": "application/json" });
            return res.end(JSON.stringify({ type: "error", error: { type: "api_error", message: "Internal server error" } }));
          }
          if (fakes.mode === "slow") {
            const timer = setTimeout(() => fakes.anthropicReply(res, request, [anthropicText(SLOW_ANSWER)]), 3000);
            held.push({ res, timer });
            return;
          }
          if (fakes.mode === "hold") {
            held.push({ res, timer: null });
            return;
          }
          if (fakes.mode === "retried") return fakes.anthropicReply(res, request, [anthropicText(RETRIED_ANSWER)]);
          return answer(req, res, request);
        };
      },
    }));
    home = app.home;
    const h = chatPage(app);
    await useWithoutAccount(h, "Robin", "robin@example.test");
    await skipOnboarding(app, h, async () => {
      const side = await app.invoke("create_desk", { name: "Side desk", category: "work" });
      assert.equal(side.ok, true, JSON.stringify(side));
      sideDeskId = side.value.id;
      // In the user's Documents folder, which the compiled file scope holds.
      const folder = path.join(home, "Documents");
      mkdirSync(folder, { recursive: true });
      writeFileSync(path.join(folder, "notes.txt"), "Notes for the draft.\n");
      assert.equal((await app.invoke("add_or_get_resource", { filePath: path.join(folder, "notes.txt") })).ok, true);
    });
    await h.waitText("nav[aria-label=Desks]", "Side desk");
    await h.waitText("body", "Start a conversation in Help Desk");
  });

  beforeEach(() => settlePage(app));

  after(async () => {
    for (const { res, timer } of held) {
      clearTimeout(timer);
      res.destroy();
    }
    await stopAll(app, fakes);
  });

  async function openDesk(name) {
    const h = chatPage(app);
    const row = await h.find(`nav[aria-label=Desks] button.row-btn[title=${JSON.stringify(name)}]`);
    await row.click();
    await waitFor(`${name} to be active`, async () =>
      (await app.driver.executeScript("return document.querySelector('nav[aria-label=Desks] [aria-current=true]')?.innerText ?? ''")).includes(name));
    await h.waitText(".header h1", name);
  }

  async function expectDraft(where) {
    await waitFor(`the draft ${where}`, async () => (await inputValue(app)) === DRAFT, { timeout: 10000 });
    assert.deepEqual(await chips(app), ["notes.txt"], where);
  }

  it("a draft with an attachment stays with its conversation: other screens, other conversations, a desk switch, a restart", async () => {
    let h = chatPage(app);
    // A conversation with a message, then a new one for the draft.
    await h.send("Hello there.");
    await waitFor("the answer", async () => (await h.items()).some((i) => i.kind === "assistant"), { timeout: 20000 });
    await h.idle();
    await h.newChat();
    await h.type("#message-input", DRAFT);
    await h.click("Attach from resources");
    await h.type("input[aria-label='Search resources']", "notes");
    await (await h.find("#picker-list [role=option]")).click();
    await expectDraft("as typed");
    await shoot(app, "draft");

    // Another conversation of the desk does not show it, and has its own.
    await h.openConversation("Hello there.");
    await waitFor("the other conversation", async () => (await h.items()).length === 2);
    assert.equal(await inputValue(app), "");
    assert.deepEqual(await chips(app), []);
    await h.openConversation("New Chat");
    await expectDraft("back in its conversation");

    // Settings and back.
    await h.click("Settings");
    await h.waitText(".header h1", "Settings");
    await openDesk("Help Desk");
    await expectDraft("after Settings");

    // Another desk: its own, empty input; a draft there stays there.
    await openDesk("Side desk");
    await h.waitText("body", "Start a conversation in Side desk");
    assert.equal(await inputValue(app), "");
    assert.deepEqual(await chips(app), []);
    await h.type("#message-input", SIDE_DRAFT);
    await openDesk("Help Desk");
    await expectDraft("after a desk switch");

    // Quit and start again on the same data folder.
    await app.stop();
    app = await startApp(fakes, { home });
    h = chatPage(app);
    await h.waitView("app", 30000);
    await h.waitText(".header h1", "Help Desk");
    await expectDraft("after a restart");
    await openDesk("Side desk");
    await waitFor("the side desk's draft", async () => (await inputValue(app)) === SIDE_DRAFT);
    assert.deepEqual(await chips(app), []);
    await openDesk("Help Desk");
    await expectDraft("once more");

    // Sent: with its attachment, and gone from the input for good.
    await h.click("Send");
    await waitFor("the draft's answer", async () => (await h.items()).some((i) => i.kind === "assistant"), { timeout: 20000 });
    await h.idle();
    assert.equal(await inputValue(app), "");
    assert.deepEqual(await chips(app), []);
    const desk = (await app.invoke("get_desks")).value.find((d) => d.name === "Help Desk");
    const sentIn = (await app.invoke("get_conversations_for_desk", { deskId: desk.id })).value.find((c) => c.title === DRAFT);
    assert.ok(sentIn, "the draft's conversation took its title");
    const stored = (await app.invoke("load_chat_message_items", { conversationId: sentIn.id })).value;
    assert.equal(stored[0].content, DRAFT);
    assert.equal(JSON.parse(stored[0].file_resource_ids).length, 1);
    await app.driver.navigate().refresh();
    await h.waitView("app", 30000);
    await h.waitText(".header h1", "Help Desk");
    await h.openConversation(DRAFT);
    await waitFor("the sent conversation", async () => (await h.items()).length === 2);
    assert.equal(await inputValue(app), "");
    assert.ok(sideDeskId);
  });

  it("a turn the model API failed with a 500 offers Retry: the same message goes again, answered and stored once", async () => {
    const h = chatPage(app);
    await h.newChat();
    fakes.mode = "fail";
    const before = fakes.requests.filter((r) => r.url === "/anthropic/v1/messages").length;
    await h.send(FAILING);
    await waitFor("the failed turn", async () =>
      (await h.items()).some((i) => i.kind === "user" && i.text.includes("No answer")), { timeout: 30000 });
    await h.idle();
    const failed = await h.items();
    assert.deepEqual(failed.map((i) => i.kind), ["user", "system"], JSON.stringify(failed));
    await h.usableButton("Retry");
    await shoot(app, "failed-turn");

    fakes.mode = "retried";
    await h.click("Retry");
    await waitFor("the retried answer", async () => (await h.items()).some((i) => i.kind === "assistant" && i.text.includes(RETRIED_ANSWER)), { timeout: 30000 });
    await h.idle();
    const items = await h.items();
    assert.deepEqual(items.map((i) => [i.kind, i.status]), [["user", "error"], ["system", "completed"], ["user", "completed"], ["assistant", "completed"]], JSON.stringify(items));
    assert.ok(items[2].text.includes(FAILING));
    // Offered once: the retried message follows the failed one now.
    assert.equal(await app.driver.executeScript("return [...document.querySelectorAll('.transcript button')].filter((b) => b.innerText.includes('Retry')).length"), 0);
    assert.equal(fakes.requests.filter((r) => r.url === "/anthropic/v1/messages").length - before, 2, "one failed request, one retry");

    const desk = (await app.invoke("get_desks")).value.find((d) => d.name === "Help Desk");
    const conversation = (await app.invoke("get_conversations_for_desk", { deskId: desk.id })).value.find((c) => c.title === FAILING);
    const stored = (await app.invoke("load_chat_message_items", { conversationId: conversation.id })).value;
    assert.deepEqual(stored.map((s) => s.item_type), ["user", "system", "user", "assistant"], JSON.stringify(stored));
    assert.equal(stored.filter((s) => s.item_type === "assistant" && s.content === RETRIED_ANSWER).length, 1);
    await shoot(app, "retried");
  });

  it("while the model works on a 3 s answer the answer's place says so, with Stop; Stop ends the turn from there", async () => {
    const h = chatPage(app);
    await h.newChat();
    fakes.mode = "slow";
    await h.send(SLOW);
    await h.waitText(".transcript .answering", "The model is answering");
    // The message left: no "Sending" under it while the model works.
    const waiting = await h.items();
    assert.deepEqual(waiting.map((i) => i.kind), ["user"], "no answer yet");
    assert.doesNotMatch(waiting[0].text, /Sending/);
    await h.usableButton("Stop", { within: "//*[contains(@class,'answering')]" });
    await app.screenshot("composer-answering-1200x800");
    await waitFor("the slow answer", async () => (await h.items()).some((i) => i.kind === "assistant" && i.text.includes(SLOW_ANSWER)), { timeout: 20000 });
    await h.waitGone(".transcript .answering");
    await h.idle();

    fakes.mode = "hold";
    await h.send(STOPPED);
    await h.waitText(".transcript .answering", "The model is answering");
    await h.click("Stop", { within: "//*[contains(@class,'answering')]" });
    await waitFor("the cancelled turn", async () => (await h.items()).some((i) => i.kind === "system" && i.text === "User cancelled interaction"), { timeout: 20000 });
    await h.idle();
    await h.waitGone(".transcript .answering");
    const items = await h.items();
    assert.deepEqual(items.slice(-2).map((i) => i.kind), ["user", "system"], JSON.stringify(items));
    assert.deepEqual(await h.spinners(), []);
    await shoot(app, "stopped");
    fakes.mode = "answer";
  });
});
