// Failed turns in the real window, against the loopback model fakes and our
// fixture tool server: a turn whose model request fails after a tool ran
// offers Retry (live and after a reload), and the retried turn is answered
// and stored once; an OpenAI key refusal and a Gemini quota refusal read as
// one sentence each, the vendor's JSON under Details, live and after a
// reload; and the Workflow dialog's fields keep their borders.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { anthropicText, anthropicToolUse } from "./fakes.mjs";
import { chatPage, settlePage, shootBothSizes, startWithFakes, stopAll, useWithFixtureServer, waitFor } from "./harness.mjs";


const ECHO_MESSAGE = "Echo the word teal back to me.";
const RETRIED_ANSWER = "The echo said: teal.";

function page(app) {
  const d = app.driver;
  return {
    ...chatPage(app),
    // The transcript with each notice's sentence, its details and whether
    // it offers Retry.
    turns: () =>
      d.executeScript(`
        return [...document.querySelectorAll('.transcript article')].map((a) => ({
          kind: a.className.replace('item item-', ''), status: a.dataset.status,
          text: [...a.querySelectorAll('.bubble, .meta, .prose, .tool-name, .tool-state')].map((e) => e.textContent.trim()).join(' '),
          notice: a.querySelector('.notice')?.firstChild?.textContent ?? null,
          details: a.querySelector('.notice .notice-detail-text')?.textContent ?? null,
          retry: [...a.querySelectorAll('button')].some((b) => b.innerText.trim() === 'Retry'),
        }));`),
    focused: () => d.executeScript("return document.activeElement?.id || document.activeElement?.tagName"),
    openDetails: () => d.executeScript("document.querySelectorAll('.notice details').forEach((e) => { e.open = true; })"),
  };
}

const shoot = (app, name) => shootBothSizes(app, `turns-${name}`, () => page(app).horizontalOverflow());

describe("failed turns", () => {
  let fakes;
  let app;
  let deskId;
  beforeEach(() => settlePage(app));

  before(async () => {
    ({ fakes, app } = await startWithFakes({
      script(fakes) {
        // The Workflow read forces its tool: answered through it.
        const answer = fakes.anthropic.bind(fakes);
        fakes.anthropic = (req, res, request) => {
          if ((request.tools ?? []).some((t) => t.name === "generate_workflow_components")) {
            return fakes.anthropicReply(res, request, [
              anthropicToolUse("toolu_workflow", "generate_workflow_components", {
                name: "Echo a word",
                content: "Echo the word {word} back to me.",
                workflow: ["echo"],
                resources: [],
              }),
            ]);
          }
          return answer(req, res, request);
        };
      },
    }));
    const h = page(app);
    deskId = await useWithFixtureServer(app, h, "Tove", "tove@example.test");
  });

  after(() => stopAll(app, fakes));

  it("a turn whose second model request gets a 500 after a tool ran offers Retry, live and after a reload; the retry is answered and stored once", async () => {
    const h = page(app);
    await h.newChat();
    const modelCalls = () => fakes.requests.filter((r) => r.url === "/anthropic/v1/messages").map((r) => JSON.parse(r.body));
    fakes.chatScript.push(
      (req, res, request) =>
        fakes.anthropicReply(res, request, [anthropicText("Let me echo that first."), anthropicToolUse("toolu_echo", "echo", { text: "teal" })]),
      (req, res) => {
        const body = JSON.stringify({ type: "error", error: { type: "api_error", message: "Internal server error" } });
        res.writeHead(500, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
        res.end(body);
      },
    );
    await h.send(ECHO_MESSAGE);
    // The notice shows first; Retry joins it once the turn has ended.
    await waitFor("the failed turn with Retry on its notice", async () => (await h.turns()).some((i) => i.kind === "system" && i.retry), {
      timeout: 30000,
    }).catch(() => undefined);
    await h.idle();
    const expectFailedTurn = async (when) => {
      const items = await h.turns();
      assert.deepEqual(items.map((i) => i.kind), ["user", "assistant", "tool", "system"], `${when}: ${JSON.stringify(items)}`);
      assert.equal(items[2].text.includes("Completed"), true, `${when}: the tool ran`);
      assert.equal(items[3].notice, "Claude had a problem answering (HTTP 500). Please try again.", when);
      assert.equal(items[3].retry, true, `${when}: the failed turn offers Retry on its notice`);
      assert.equal(items.filter((i) => i.retry).length, 1, `${when}: once`);
    };
    await expectFailedTurn("live");
    await shoot(app, "failed-after-tool");

    await app.driver.navigate().refresh();
    await h.waitView("app");
    await h.openConversation(ECHO_MESSAGE);
    // The stored items show first; Retry joins the notice once the page has
    // settled which turn failed last.
    await waitFor("the stored turn with Retry on its notice", async () => {
      const items = await h.turns();
      return items.length === 4 && items[3].retry;
    }, { timeout: 15000 }).catch(() => undefined);
    await expectFailedTurn("after a reload");

    const asked = modelCalls().length;
    fakes.chatScript.push((req, res, request) => fakes.anthropicReply(res, request, [anthropicText(RETRIED_ANSWER)]));
    await h.click("Retry");
    // The retry's button goes with the turn it ends: writing goes on in the input.
    await waitFor("focus in the message input", async () => (await h.focused()) === "message-input", { timeout: 5000 });
    await waitFor("the retried answer", async () => (await h.turns()).some((i) => i.kind === "assistant" && i.text.includes(RETRIED_ANSWER)), {
      timeout: 30000,
    });
    await h.idle();
    const items = await h.turns();
    assert.deepEqual(items.map((i) => i.kind), ["user", "assistant", "tool", "system", "user", "assistant"], JSON.stringify(items));
    assert.equal(items.filter((i) => i.retry).length, 0, "no Retry once the retried turn is answered");
    assert.equal(modelCalls().length - asked, 1, "one request for the retry");
    // The retry sent the message again, not the failed turn as its history.
    const retried = modelCalls().at(-1).messages;
    assert.equal(retried.filter((m) => m.role === "user" && JSON.stringify(m.content).includes(ECHO_MESSAGE)).length, 1, JSON.stringify(retried));

    const conversation = (await app.invoke("get_conversations_for_desk", { deskId })).value.find((c) => c.title === ECHO_MESSAGE);
    const stored = (await app.invoke("load_chat_message_items", { conversationId: conversation.id })).value;
    assert.deepEqual(stored.map((s) => s.item_type), ["user", "assistant", "tool_execution", "system", "user", "assistant"], JSON.stringify(stored));
    assert.equal(stored.filter((s) => s.item_type === "assistant" && s.content === RETRIED_ANSWER).length, 1);
    await shoot(app, "retried-after-tool");
  });

  it("an OpenAI 401 invalid_api_key and a Gemini 429 read as one sentence each, the JSON under Details, live and after a reload", async () => {
    const h = page(app);
    const openaiBody = {
      error: {
        message: "Incorrect API key provided: sk-e2e****5678. You can find your API key at https://platform.example.test/account/api-keys.",
        type: "invalid_request_error",
        param: null,
        code: "invalid_api_key",
      },
    };
    const geminiBody = { error: { code: 429, message: "Resource has been exhausted (e.g. check quota).", status: "RESOURCE_EXHAUSTED" } };
    const reply = (status, body) => (req, res) => {
      const text = JSON.stringify(body, null, 2);
      res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
      res.end(text);
    };
    fakes.handlers["/openai/"] = reply(401, openaiBody);
    fakes.handlers["/gemini/"] = reply(429, geminiBody);
    const cases = [
      {
        provider: "openai",
        key: "sk-e2e-openai-key-0123456789",
        model: "gpt-4.1",
        message: "OpenAI, are you there?",
        shown: "Your API key is invalid. Please check your settings.",
        detail: "invalid_api_key",
      },
      {
        provider: "gemini",
        key: "AIzaE2eGeminiKey0123456789",
        model: "gemini-2.5-pro",
        message: "Gemini, are you there?",
        shown: "Gemini refused the request: a rate or quota limit was reached. Please wait, or check your plan.",
        detail: "RESOURCE_EXHAUSTED",
      },
    ];
    const active = (await app.invoke("get_active_model")).value;
    try {
      await h.newChat();
      for (const c of cases) {
        assert.equal((await app.invoke("set_llm_api_key", { provider: c.provider, apiKey: c.key })).ok, true);
        assert.equal((await app.invoke("set_active_model", { model: { provider: c.provider, model: c.model } })).ok, true);
        await h.send(c.message);
        await waitFor(`the ${c.provider} notice`, async () => (await h.turns()).some((i) => i.notice === c.shown), { timeout: 30000 });
        await h.idle();
      }
      const check = async (when) => {
        const notices = (await h.turns()).filter((i) => i.kind === "system");
        assert.deepEqual(notices.map((n) => n.notice), cases.map((c) => c.shown), when);
        for (const [n, c] of cases.entries()) {
          assert.ok(notices[n].details?.includes(c.detail), `${when}: ${c.provider}'s JSON under Details: ${notices[n].details}`);
          assert.doesNotMatch(notices[n].notice, /[{}<>]|\n/, `${when}: a sentence, not a dump`);
        }
      };
      await check("live");
      await h.openDetails();
      await shoot(app, "vendor-refusals");

      await app.driver.navigate().refresh();
      await h.waitView("app");
      await h.openConversation(cases[0].message);
      await waitFor("the stored turns", async () => (await h.turns()).length === 4, { timeout: 15000 });
      await check("after a reload");
      await h.openDetails();
      await shoot(app, "vendor-refusals-reloaded");
    } finally {
      delete fakes.handlers["/openai/"];
      delete fakes.handlers["/gemini/"];
      if (active) await app.invoke("set_active_model", { model: active });
    }
  });

  it("Stop ends the turn and hands focus to the message input", async () => {
    const h = page(app);
    const held = [];
    fakes.handlers["/anthropic/v1/messages"] = (req, res) => held.push(res);
    try {
      await h.newChat();
      await h.send("Take all the time you need.");
      await h.waitText(".transcript .answering", "The model is answering");
      await h.click("Stop interaction");
      await waitFor("the cancelled turn", async () => (await h.turns()).some((i) => i.kind === "system" && i.notice === "User cancelled interaction"), {
        timeout: 20000,
      });
      await h.idle();
      await waitFor("focus in the message input", async () => (await h.focused()) === "message-input", { timeout: 5000 });
    } finally {
      delete fakes.handlers["/anthropic/v1/messages"];
      for (const res of held) res.destroy();
    }
  });

  it("the Workflow dialog's Prompt field has the border of every field", async () => {
    const h = page(app);
    await h.newChat();
    await h.send("Say hello.");
    await waitFor("the answer", async () => (await h.turns()).some((i) => i.kind === "assistant"), { timeout: 20000 });
    await h.idle();
    await h.click("Workflow");
    const prompt = await h.find("[role=dialog] #workflow-content", 30000);
    const border = (css) =>
      app.driver.executeScript(
        "const s = getComputedStyle(document.querySelector(arguments[0])); return [s.borderTopWidth, s.borderTopStyle, s.borderTopColor].join(' ')",
        css,
      );
    assert.equal(await prompt.getAttribute("value"), "Echo the word {word} back to me.");
    assert.equal(await border("[role=dialog] #workflow-content"), await border("[role=dialog] #workflow-name"));
    assert.match(await border("[role=dialog] #workflow-content"), /^1px solid/);
    await shoot(app, "workflow-dialog");
  });
});
