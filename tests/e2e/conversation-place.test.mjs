// Where the transcript stands as the user moves between conversations, in
// the real window: two conversations of six long answers each; one scrolled
// to its top, the other opened opens at its end, and the user's next message
// and its answer come into view there without "Jump to latest"; the same
// for a message sent while scrolled up in the conversation itself.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { chatPage, settlePage, shootBothSizes, startWithFakes, stopAll, useAtHelpDesk, waitFor } from "./harness.mjs";
import { anthropicText } from "./fakes.mjs";

const shoot = (app, name) => shootBothSizes(app, `conversation-place-${name}`, () => chatPage(app).horizontalOverflow());

// Each answer is long: many times the window's height over six of them.
const longAnswer = (question) =>
  [`About "${question}":`, ...Array.from({ length: 12 }, (_, i) => `Paragraph ${i + 1}. ${"A sentence that takes room in the transcript. ".repeat(4)}`)].join("\n\n");

// The transcript holds `text` (items out of view are not rendered, so
// their text is read as written).
const shows = (h, text) => waitFor(`the transcript to hold ${text}`, async () => (await h.content(".transcript")).includes(text));

// What the reader sees of the transcript: how far from its end the view
// stands, the "Jump to latest" button's text, and where the last user
// message and the last answer are against the view's box.
// Sends `message`: it is in view while its answer is on the way, and the
// answer with it once it came, nothing counted as unseen.
async function sendAndSee(app, h, message, release) {
  await h.send(message);
  try {
    await h.waitText(".transcript", "The model is answering");
    await placeIs(app, { jump: null, user: "in view", userText: message });
  } finally {
    await release();
  }
  await h.idle(20000);
  await shows(h, `Short answer to "${message}"`);
  await placeIs(app, { jump: null, user: "in view", userText: message, answer: "in view" });
}

// The place has the `wanted` fields, once what just changed has been laid
// out (items settle their size as they show); fails with the last one seen.
async function placeIs(app, wanted) {
  let last;
  const pick = (p) => Object.fromEntries(Object.keys(wanted).map((k) => [k, p[k]]));
  await waitFor("the view's place", async () => {
    last = await place(app);
    return JSON.stringify(pick(last)) === JSON.stringify(wanted);
  }, { timeout: 3000 }).catch(() => assert.deepEqual(pick(last), wanted, JSON.stringify(last)));
}

const place = (app) =>
  app.driver.executeScript(`
    const t = document.querySelector(".transcript");
    const view = t.getBoundingClientRect();
    const shown = (el) => {
      if (!el) return "missing";
      const r = el.getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom ? "in view" : "off screen";
    };
    const items = [...t.querySelectorAll("article")];
    const lastOf = (kind) => items.filter((a) => a.classList.contains("item-" + kind)).at(-1);
    return {
      fromEnd: Math.round(t.scrollHeight - t.scrollTop - t.clientHeight),
      atEnd: t.scrollHeight - t.scrollTop - t.clientHeight <= 48,
      jump: document.querySelector(".jump")?.innerText ?? null,
      user: shown(lastOf("user")),
      userText: lastOf("user")?.querySelector(".bubble")?.textContent ?? null,
      answer: shown(lastOf("assistant")),
    };`);

describe("the transcript's place across conversations", () => {
  // Lets the held answer go, once its request has come.
  let answerNow = null;
  const release = async () => {
    await waitFor("the model's request", async () => answerNow !== null, { timeout: 20000 });
    const go = answerNow;
    answerNow = null;
    go();
  };
  let fakes;
  let app;
  beforeEach(() => settlePage(app));

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    fakes.handlers["/anthropic/v1/messages"] = async (req, res, url, body) => {
      const request = JSON.parse(body || "{}");
      const last = request.messages?.at(-1);
      const text = typeof last?.content === "string" ? last.content : (last?.content?.find?.((c) => c.type === "text")?.text ?? "");
      const question = text.replace(/^\[[^\]]*\] - /, "");
      // The stored exchanges are long; the answer to a message sent in a
      // test is short and waits until the test lets it go.
      if (question.endsWith(" 7")) {
        await new Promise((resolve) => (answerNow = resolve));
        return fakes.anthropicReply(res, request, [anthropicText(`Short answer to "${question}".`)]);
      }
      return fakes.anthropicReply(res, request, [anthropicText(longAnswer(question))]);
    };
    const h = chatPage(app);
    await useAtHelpDesk(app, h, "Pia", "pia@example.test");
    // Two conversations of six long answers each.
    for (const name of ["Alpha", "Beta"]) {
      await h.newChat();
      for (let i = 1; i <= 6; i++) {
        await h.send(`${name} question ${i}`);
        await h.idle(20000);
      }
    }
  });

  after(() => stopAll(app, fakes));

  it("opens the other conversation at its end after one was scrolled to its top, and the message sent there comes into view with its answer", async () => {
    const h = chatPage(app);
    await h.openConversation("Alpha question 1");
    await shows(h, "Alpha question 6");
    // The reader goes to the top of Alpha.
    await app.driver.executeScript("const t = document.querySelector('.transcript'); t.scrollTop = 0; t.dispatchEvent(new Event('scroll'));");
    await h.openConversation("Beta question 1");
    await shows(h, "Beta question 6");
    // At its end, nothing counted as new in a conversation just opened.
    await placeIs(app, { atEnd: true, jump: null });

    await sendAndSee(app, h, "Beta question 7", release);
    await shoot(app, "other-opened-sent");

    // Back to Alpha: at its end too, not where it was left.
    await h.openConversation("Alpha question 1");
    await shows(h, "Alpha question 1");
    await placeIs(app, { atEnd: true, jump: null });
  });

  it("brings a message sent while scrolled up in the same conversation into view with its answer", async () => {
    const h = chatPage(app);
    await h.openConversation("Alpha question 1");
    await shows(h, "Alpha question 6");
    await app.driver.executeScript("const t = document.querySelector('.transcript'); t.scrollTop = 0; t.dispatchEvent(new Event('scroll'));");
    await sendAndSee(app, h, "Alpha question 7", release);
  });
});
