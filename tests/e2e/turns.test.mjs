// Failed turns in the real window, against the loopback model fakes and our
// fixture tool server: a turn whose model request fails after a tool ran
// offers Retry (live and after a reload), and the retried turn is answered
// and stored once; each vendor's refusals and the exchange's reasons read as
// one sentence each, the vendor's body under Details, live and after a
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

    // The next message's history holds the message once, answered, and
    // nothing of the failed attempt (its partial answer included).
    fakes.chatScript.push((req, res, request) => fakes.anthropicReply(res, request, [anthropicText("You're welcome.")]));
    await h.send("Thanks");
    await waitFor("the answer to Thanks", async () => (await h.turns()).some((i) => i.kind === "assistant" && i.text.includes("You're welcome.")), { timeout: 30000 });
    await h.idle();
    const history = modelCalls().at(-1).messages.map((m) => JSON.stringify(m.content));
    assert.equal(history.filter((c) => c.includes(ECHO_MESSAGE)).length, 1, history.join("\n"));
    assert.equal(history.filter((c) => c.includes("Let me echo that first.")).length, 0, history.join("\n"));
    assert.equal(history.filter((c) => c.includes(RETRIED_ANSWER)).length, 1, history.join("\n"));
  });

  // Each vendor's refusals in their documented shapes, and what the
  // exchange itself says (a portal's redirect, an answer cut off, a proxy's
  // time-out page): one sentence each from the failure's facts, the body
  // under Details, live and after a reload. One conversation a vendor.
  it("each vendor's refusals and the exchange's reasons read one sentence each, the body under Details, live and after a reload", async () => {
    const h = page(app);
    const json = (status, body) => (req, res) => {
      const text = JSON.stringify(body, null, 2);
      res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
      res.end(text);
    };
    const html = (status, title, headers = {}) => (req, res) => {
      const text = `<!DOCTYPE html>\n<html><head><title>${title}</title></head><body><h1>${title}</h1></body></html>\n`;
      res.writeHead(status, { "content-type": "text/html", "content-length": Buffer.byteLength(text), ...headers });
      res.end(text);
    };
    // The head and half the body it declares, then the connection closes.
    const cutOff = (req, res) => {
      const text = JSON.stringify({ id: "msg_cut", type: "message", role: "assistant", content: [{ type: "text", text: "x".repeat(400) }] });
      res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
      res.write(text.slice(0, text.length / 2), () => res.socket.destroy());
    };
    const anthropicError = (status, type, message) => json(status, { type: "error", error: { type, message } });
    const openaiError = (status, message, type, code) => json(status, { error: { message, type, param: null, code } });
    const geminiError = (status, code, message, reason) =>
      json(status, { error: { code: status, message, status: code, ...(reason ? { details: [{ "@type": "type.googleapis.com/google.rpc.ErrorInfo", reason, domain: "googleapis.com" }] } : {}) } });
    const badKey = "Your API key is invalid. Please check your settings.";
    const missing = (model) => `The model ${model} is not available for this key. Choose another model.`;
    // Grouped as the page's own locale groups digits.
    const [limitClaude, limitGemini] = await app.driver.executeScript("return [200000, 1048576].map((n) => n.toLocaleString())");
    const tooLong = (n) => `This conversation has exceeded the limit (${n} tokens). Please start a new conversation.`;
    // The suite's active model is Claude's.
    const active = (await app.invoke("get_active_model")).value;
    assert.equal(active?.provider, "anthropic", JSON.stringify(active));
    const vendors = [
      {
        provider: "anthropic",
        name: "Claude",
        model: active.model,
        cases: [
          ["invalid key", anthropicError(401, "authentication_error", "invalid x-api-key"), badKey, "authentication_error"],
          ["model not found", anthropicError(404, "not_found_error", `model: ${active.model}`), missing(active.model), active.model],
          ["a portal's redirect", html(302, "Sign in to the network", { location: "http://portal.example/login" }), "Could not reach Claude: something on the network answered in its place (HTTP 302). Please check your connection.", "Sign in to the network"],
          ["cut off", cutOff, "Claude's answer was cut off before it ended. Please try again.", null],
          ["a proxy's time-out page", html(408, "408 Request Time-out"), "Claude took too long to answer. Please try again.", "408 Request Time-out"],
          [
            "a conversation past the window",
            anthropicError(400, "invalid_request_error", "input length and `max_tokens` exceed context limit: 199759 + 8192 > 200000, decrease input length or `max_tokens` and try again"),
            tooLong(limitClaude),
            "199759 + 8192 > 200000",
          ],
        ],
      },
      {
        provider: "openai",
        name: "OpenAI",
        key: "sk-e2e-openai-key-0123456789",
        model: "gpt-4.1",
        cases: [
          ["invalid key", openaiError(401, "Incorrect API key provided: sk-e2e****6789.", "invalid_request_error", "invalid_api_key"), badKey, "invalid_api_key"],
          ["region", openaiError(403, "Country, region, or territory not supported", "request_forbidden", "unsupported_country_region_territory"), "OpenAI is not available in your region.", "unsupported_country_region_territory"],
          ["model not found", openaiError(404, "The model `gpt-4.1` does not exist or you do not have access to it.", "invalid_request_error", "model_not_found"), missing("gpt-4.1"), "gpt-4.1"],
        ],
      },
      {
        provider: "gemini",
        name: "Gemini",
        key: "AIzaE2eGeminiKey0123456789",
        model: "gemini-2.5-pro",
        cases: [
          ["invalid key (a 400)", geminiError(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.", "API_KEY_INVALID"), badKey, "API_KEY_INVALID"],
          ["region", geminiError(400, "FAILED_PRECONDITION", "User location is not supported for the API use."), "Gemini is not available in your region.", "User location"],
          ["model not found", geminiError(404, "NOT_FOUND", "models/gemini-2.5-pro is not found for API version v1beta, or is not supported for generateContent."), missing("gemini-2.5-pro"), "gemini-2.5-pro"],
          ["quota", geminiError(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota)."), "Gemini refused the request: a rate or quota limit was reached. Please wait, or check your plan.", "RESOURCE_EXHAUSTED"],
          [
            "a conversation past the window",
            geminiError(400, "INVALID_ARGUMENT", "The input token count (1234567) exceeds the maximum number of tokens allowed (1048576)."),
            tooLong(limitGemini),
            "exceeds the maximum number of tokens allowed",
          ],
        ],
      },
    ];
    const replies = {};
    for (const v of vendors) fakes.handlers[`/${v.provider}/`] = (req, res, url, body) => replies[v.provider](req, res, url, body);
    const check = async (v, when) => {
      const notices = (await h.turns()).filter((i) => i.kind === "system");
      assert.deepEqual(notices.map((n) => n.notice), v.cases.map((c) => c[2]), `${v.name} ${when}`);
      for (const [n, c] of v.cases.entries()) {
        if (c[3]) assert.ok(notices[n].details?.includes(c[3]), `${v.name} ${c[0]} ${when}: the body under Details: ${notices[n].details}`);
        assert.doesNotMatch(notices[n].notice, /[{}<>]|\n|transfer closed|magic operation/i, `${v.name} ${c[0]} ${when}: a sentence, not a dump`);
      }
    };
    try {
      for (const v of vendors) {
        if (v.key) assert.equal((await app.invoke("set_llm_api_key", { provider: v.provider, apiKey: v.key })).ok, true);
        assert.equal((await app.invoke("set_active_model", { model: { provider: v.provider, model: v.model } })).ok, true);
        await h.newChat();
        for (const [what, reply, shown] of v.cases) {
          replies[v.provider] = reply;
          await h.send(`${v.name}: ${what}?`);
          await waitFor(`${v.name}'s ${what}`, async () => (await h.turns()).some((i) => i.notice === shown), { timeout: 30000 });
          await h.idle();
        }
        await check(v, "live");
        await shoot(app, `reasons-${v.provider}`);
      }
      await app.driver.navigate().refresh();
      await h.waitView("app");
      for (const v of vendors) {
        await h.openConversation(`${v.name}: ${v.cases[0][0]}?`);
        await waitFor(`${v.name}'s stored turns`, async () => (await h.turns()).length === v.cases.length * 2, { timeout: 15000 });
        await check(v, "after a reload");
        await shoot(app, `reasons-${v.provider}-reloaded`);
      }
    } finally {
      for (const v of vendors) delete fakes.handlers[`/${v.provider}/`];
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
