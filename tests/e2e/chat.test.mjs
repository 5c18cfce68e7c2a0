// A chat turn in the real window on a desk with a tool server attached: our
// fixture server (stdio, started by the application through its bundled
// Node.js) and a loopback fake of the Anthropic Messages API that first asks
// for a tool and then answers. Covers the tool card from running to
// completed, Stop during a slow tool, and finding the conversation again
// after the application was quit and started on the same data folder.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { chatPage as page, shootBothSizes, sleep, startApp, startWithFakes, stopAll, useWithFixtureServer, waitFor, settlePage } from "./harness.mjs";
import { anthropicText, anthropicToolUse } from "./fakes.mjs";


const FIRST_MESSAGE = "Please wait two seconds with the slow tool, then tell me it is done.";
const FINAL_ANSWER = "The slow tool finished: it answered **done**.";
const CANCEL_MESSAGE = "Run the slow tool for a whole minute.";

// Screenshots at the two reference sizes, each checked for sideways scroll.
const shoot = (app, name) => shootBothSizes(app, `chat-${name}`, () => page(app).horizontalOverflow());

// The slow tool the model asks for, by the name the application offered it.
function slowCall(request, ms, id) {
  const offered = (request.tools ?? []).map((t) => t.name);
  assert.ok(offered.includes("slow"), `the request offers the fixture's tools (${offered.join(", ")})`);
  return anthropicToolUse(id, "slow", { ms });
}

describe("chat with a tool server", () => {
  let fakes;
  let app;
  beforeEach(() => settlePage(app));
  let home;
  let deskId;
  let firstConversation;
  let cancelConversation;

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    home = app.home;
    const h = page(app);
    // Onboarding is covered elsewhere: finished natively, with the fixture
    // server attached to the Help Desk.
    deskId = await useWithFixtureServer(app, h, "Chet", "chet@example.test");
  });

  after(() => stopAll(app, fakes));

  it("sends a message: the tool card runs, completes with its result, and the final answer renders", async () => {
    const h = page(app);
    fakes.chatScript.push(
      (req, res, request) => fakes.anthropicReply(res, request, [anthropicText("Let me run it."), slowCall(request, 2000, "toolu_01slow")]),
      (req, res, request) => fakes.anthropicReply(res, request, [anthropicText(FINAL_ANSWER)]),
    );
    const header = await h.text(".header");
    assert.match(header, /1 server · \d+ tools/);
    await h.send(FIRST_MESSAGE);

    // Running: the card's fixed header with its live counter, Stop offered,
    // both read in one look at the page (the two-second call goes on
    // meanwhile, and on a busy machine it can end before a second look).
    const running = await waitFor(
      "a running tool card with Stop offered",
      () =>
        app.driver.executeScript(`
          const card = [...document.querySelectorAll('.transcript article.item-tool')]
            .find((a) => a.querySelector('.tool-state')?.dataset.state === 'loading');
          const stop = [...document.querySelectorAll('button')]
            .some((b) => b.textContent.trim() === 'Stop interaction' && !b.disabled);
          if (!card || !stop) return null;
          return { text: [...card.querySelectorAll('.tool-name, .tool-state')].map((e) => e.textContent.trim()).join(' ') };`),
      { interval: 50 },
    );
    assert.match(running.text, /slow\s+Running · \d+ s/);
    await app.screenshot("chat-tool-running-1200x800");

    // Completed with its duration, then the answer.
    await waitFor("the final answer", async () => (await h.items()).some((i) => i.kind === "assistant" && i.text.includes("The slow tool finished")), { timeout: 20000 });
    const items = await h.items();
    assert.deepEqual(items.map((i) => i.kind), ["user", "assistant", "tool", "assistant"]);
    const tool = items[2];
    assert.equal(tool.state, "completed");
    assert.match(tool.text, /slow\s+Completed · \d+\.\d s/);
    const seconds = Number(/Completed · (\d+\.\d) s/.exec(tool.text)[1]);
    assert.ok(seconds >= 2 && seconds < 10, `the card shows the tool's own duration (${seconds} s)`);
    // Markdown of the answer: the bold word is bold.
    // (Waited for: the item's text is in place before it is laid out on screen.)
    assert.equal(await h.waitText(".transcript article:last-of-type .prose strong", "done"), "done");
    assert.equal(items[0].status, "completed", "the user item settled");
    await h.idle();
    assert.deepEqual(await h.spinners(), []);

    // Expanded: parameters and the tool's result.
    await h.clickOn(".item-tool .tool-head");
    const body = await waitFor("the expanded tool card", async () => {
      const t = await h.content(".item-tool .tool-body");
      return t.includes("Result") ? t : null;
    });
    assert.match(body, /"ms": 2000/);
    // The result as the tool said it, not the protocol's envelope; the
    // envelope behind "Show raw".
    const result = await h.content(".item-tool .tool-result");
    assert.match(result, /done/);
    assert.doesNotMatch(result, /"content"|"type"|[{}]/, result);
    await h.clickOn(".item-tool .tool-result-head button");
    const raw = await waitFor("the raw result", async () => {
      const t = await h.content(".item-tool .tool-body");
      return t.includes('"content"') ? t : null;
    });
    assert.match(raw, /"type": "text"/);
    await h.clickOn(".item-tool .tool-result-head button");
    await waitFor("the readable result again", async () => !(await h.content(".item-tool .tool-body")).includes('"content"'));

    // The model saw the tool's result in the second request.
    const modelCalls = fakes.requests.filter((r) => r.url === "/anthropic/v1/messages").map((r) => JSON.parse(r.body));
    const second = modelCalls.at(-1);
    const results = second.messages.at(-1).content.filter((b) => b.type === "tool_result");
    assert.equal(results.length, 1);
    assert.equal(results[0].tool_use_id, "toolu_01slow");
    assert.match(results[0].content[0].text, /done/);

    // Stored: the tool item with its result, under the conversation's new title.
    const list = (await app.invoke("get_conversations_for_desk", { deskId })).value;
    firstConversation = list.find((c) => c.title === FIRST_MESSAGE.slice(0, 50) + "...");
    assert.ok(firstConversation, `retitled (${list.map((c) => c.title).join(" | ")})`);
    const stored = (await app.invoke("load_chat_message_items", { conversationId: firstConversation.id })).value;
    assert.deepEqual(stored.map((s) => s.item_type), ["user", "assistant", "tool_execution", "assistant"]);
    assert.equal(stored[2].tool_name, "slow");
    assert.match(stored[2].result, /done/);
    await shoot(app, "tool-completed");
  });

  it("stops during a slow tool: the turn ends cancelled in the window and in the store, and the next turn works", async () => {
    const h = page(app);
    await h.newChat();
    fakes.chatScript.push((req, res, request) => fakes.anthropicReply(res, request, [slowCall(request, 60000, "toolu_02slow")]));
    await h.send(CANCEL_MESSAGE);
    await waitFor("a running tool card", async () => (await h.items()).find((i) => i.kind === "tool" && i.state === "loading"), { interval: 50 });
    await sleep(1200);
    const startedCancel = Date.now();
    await h.click("Stop interaction");

    await waitFor("the cancellation notice", async () => (await h.items()).some((i) => i.kind === "system" && i.text === "User cancelled interaction"), { timeout: 10000 });
    assert.ok(Date.now() - startedCancel < 10000, "Stop takes effect at once, not after the tool's minute");
    const items = await h.items();
    // The round's assistant turn had no text: only its tool card shows.
    assert.deepEqual(items.map((i) => i.kind), ["user", "tool", "system"]);
    const tool = items[1];
    assert.equal(tool.state, "cancelled");
    assert.match(tool.text, /slow\s+Cancelled/);
    assert.equal(items[0].status, "completed", "the message itself was sent");
    assert.ok(!items.some((i) => i.text.includes("Not sent")));
    await h.idle();
    assert.deepEqual(await h.spinners(), []);
    await shoot(app, "tool-cancelled");

    // The store: the round's assistant item, the stopped call and the notice.
    const list = (await app.invoke("get_conversations_for_desk", { deskId })).value;
    cancelConversation = list.find((c) => c.title === CANCEL_MESSAGE);
    assert.ok(cancelConversation, `retitled (${list.map((c) => c.title).join(" | ")})`);
    const stored = (await app.invoke("load_chat_message_items", { conversationId: cancelConversation.id })).value;
    assert.deepEqual(stored.map((s) => s.item_type), ["user", "assistant", "tool_execution", "system"]);
    assert.equal(stored[2].error, "Cancelled by user");
    assert.equal(stored[3].content, "User cancelled interaction");
    assert.match(stored[3].item_id, /^cancel_\d+$/);

    // The next turn in the same conversation.
    fakes.chatScript.push((req, res, request) => fakes.anthropicReply(res, request, [anthropicText("Fine, no waiting this time.")]));
    await h.send("Never mind, just say something.");
    await waitFor("the next answer", async () => (await h.items()).some((i) => i.kind === "assistant" && i.text.includes("no waiting this time")), { timeout: 15000 });
    await h.idle();
    assert.deepEqual(await h.spinners(), []);
    const after = (await app.invoke("load_chat_message_items", { conversationId: cancelConversation.id })).value;
    assert.deepEqual(after.map((s) => s.item_type), ["user", "assistant", "tool_execution", "system", "user", "assistant"]);
  });

  it("finds the conversation with its tool card after the application was quit and started again", async () => {
    await app.stop();
    // Started again in the dark theme, so the cards are seen in both.
    app = await startApp(fakes, { home, env: { GTK_THEME: "Adwaita:dark" } });
    const h = page(app);
    await h.waitView("app");
    const dark = await app.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches");
    const title = firstConversation.title;
    await h.waitText("nav[aria-label=Conversations]", title);
    await h.openConversation(title);
    await waitFor("the stored items", async () => (await h.items()).length === 4);
    const items = await h.items();
    assert.deepEqual(items.map((i) => i.kind), ["user", "assistant", "tool", "assistant"]);
    assert.ok(items[0].text.includes(FIRST_MESSAGE));
    assert.equal(items[2].state, "completed");
    assert.match(items[2].text, /slow\s+Completed · \d+\.\d s/);
    assert.ok(items[3].text.includes("The slow tool finished"));
    await h.clickOn(".item-tool .tool-head");
    const body = await waitFor("the expanded tool card", async () => {
      const t = await h.content(".item-tool .tool-body");
      return t.includes("Result") ? t : null;
    });
    assert.match(body, /done/);
    await shoot(app, dark ? "reopened-dark" : "reopened");

    // The cancelled conversation, as stored.
    await h.openConversation(CANCEL_MESSAGE);
    await waitFor("the cancelled conversation", async () => (await h.items()).length === 5);
    const cancelled = await h.items();
    assert.deepEqual(cancelled.map((i) => i.kind), ["user", "tool", "system", "user", "assistant"]);
    assert.equal(cancelled[1].state, "cancelled");
    assert.equal(cancelled[2].text, "User cancelled interaction");
    assert.deepEqual(await h.spinners(), []);
    await shoot(app, dark ? "reopened-cancelled-dark" : "reopened-cancelled");
  });
});
