// Chat turns that end without an answer, in the real window against the
// loopback fakes: a model that answers with nothing (no content, or one
// empty text block), live and after a reload; and a message sent while
// another process holds the database, which stays on screen with its reason
// and goes out again once the file is free; and an answer's code block,
// highlighted with its lines aligned.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { anthropicText } from "./fakes.mjs";
import { chatPage, settlePage, shootBothSizes, startWithFakes, stopAll, useAtHelpDesk, waitFor } from "./harness.mjs";

const shoot = (app, name) => shootBothSizes(app, `answers-${name}`, () => chatPage(app).horizontalOverflow([".dialog"]));

// A sqlite3 shell holding the application's database in an exclusive
// transaction until release().
async function holdDatabase(file) {
  const shell = spawn("sqlite3", [file], { stdio: ["pipe", "pipe", "pipe"] });
  let seen = "";
  shell.stdout.on("data", (chunk) => {
    seen += chunk.toString("utf8");
  });
  shell.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n");
  await waitFor("the database to be held", async () => seen.includes("held"), { timeout: 10000 });
  return {
    release: () =>
      new Promise((resolve) => {
        shell.once("exit", resolve);
        shell.stdin.end();
      }),
  };
}

describe("turns without an answer", () => {
  let fakes;
  let app;
  beforeEach(() => settlePage(app));

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    const h = chatPage(app);
    await useAtHelpDesk(app, h, "Noor", "noor@example.test");
  });

  after(() => stopAll(app, fakes));

  it("an empty answer reads \"No answer\", live and after a reload", async () => {
    const h = chatPage(app);
    const questions = [
      ["Answer with nothing at all.", []],
      ["Answer with an empty text.", [anthropicText("")]],
    ];
    for (const [question, content] of questions) {
      fakes.handlers["/anthropic/v1/messages"] = (req, res, url, body) => fakes.anthropicReply(res, JSON.parse(body), content);
      await h.send(question);
      await waitFor(`the turn of "${question}" to end`, async () =>
        (await h.items()).some((i) => i.kind === "user" && i.text.includes(question) && i.text.includes("No answer")), { timeout: 20000 });
      await h.idle();
    }
    delete fakes.handlers["/anthropic/v1/messages"];
    const check = async (when) => {
      const items = await h.items();
      const asked = items.filter((i) => i.kind === "user");
      assert.equal(asked.length, 2, `${when}: ${JSON.stringify(items)}`);
      for (const item of asked) {
        assert.match(item.text, /No answer/, `${when}: ${item.text}`);
        assert.doesNotMatch(item.text, /Not sent/);
      }
      assert.deepEqual(items.filter((i) => i.kind === "assistant" || i.kind === "system"), [], `${when}: nothing else shows`);
    };
    await check("live");
    await shoot(app, "empty");

    // The next question is answered, and the unanswered ones are not part of
    // what the model is sent.
    await h.send("Now say hello.");
    await waitFor("the answer", async () => (await h.items()).some((i) => i.kind === "assistant" && i.text.includes("Hello from the fake model.")), { timeout: 20000 });
    const last = JSON.parse(fakes.requests.filter((r) => r.url === "/anthropic/v1/messages").at(-1).body);
    assert.deepEqual(last.messages.map((m) => m.role), ["user"], JSON.stringify(last.messages));

    await app.driver.navigate().refresh();
    await h.waitView("app");
    await h.openConversation(questions[0][0]);
    await waitFor("the stored items", async () => (await h.items()).length === 4);
    const items = await h.items();
    assert.deepEqual(items.map((i) => i.kind), ["user", "user", "user", "assistant"]);
    assert.match(items[0].text, /No answer/, "after a reload");
    assert.match(items[1].text, /No answer/, "after a reload");
    assert.doesNotMatch(items[2].text, /No answer|Not sent/);
  });

  it("an answer's code block: plain at once, then highlighted, every line starting at one edge", async () => {
    const h = chatPage(app);
    const code = "const total = add(1, 2);\nfunction add(a, b) {\n  return a + b;\n}";
    fakes.handlers["/anthropic/v1/messages"] = (req, res, url, body) =>
      fakes.anthropicReply(res, JSON.parse(body), [anthropicText("Here it is:\n\n```ts\n" + code + "\n```\n")]);
    try {
      await h.newChat();
      await h.send("Show me some code.");
      await h.idle(20000);
      // Highlighted by the worker: coloured tokens in the block's lines.
      const lines = await waitFor("the highlighted block", async () =>
        app.driver.executeScript(`
          const block = [...document.querySelectorAll('.item-assistant .codeblock code')].at(-1);
          if (!block || !block.querySelector('span[style*=color]')) return null;
          return [...block.children].map((line) => ({ text: line.textContent, left: line.firstElementChild.getBoundingClientRect().left }));`),
        { timeout: 30000 });
      assert.deepEqual(lines.map((l) => l.text.replace(/\n$/, "")), code.split("\n"));
      // The first line starts where the ones without indent do.
      assert.equal(lines[0].left, lines[1].left, JSON.stringify(lines));
      assert.equal(lines[0].left, lines[3].left, JSON.stringify(lines));
      await shoot(app, "code-block");
    } finally {
      delete fakes.handlers["/anthropic/v1/messages"];
    }
  });

  it("a message sent while another process holds the database keeps its text, says why, and Retry sends it", async () => {
    const h = chatPage(app);
    const d = app.driver;
    await h.newChat();
    const message = "Please keep this message safe.";
    const lock = await holdDatabase(path.join(app.env.XDG_DATA_HOME, "com.quillmar.tandemix", "quillmar-tandemix.db"));
    let released = false;
    try {
      const input = await h.find("#message-input");
      await input.sendKeys(message, Key.ENTER);
      const failed = await waitFor("the message to be told unsent", async () =>
        (await h.items()).find((i) => i.kind === "user" && i.text.includes("Not sent")), { timeout: 40000 });
      assert.ok(failed.text.includes(message), `the text stays: ${failed.text}`);
      assert.match(failed.text, /The data file is busy; try again in a moment\./);
      await h.usableButton("Retry");
      await h.idle();
      await shoot(app, "not-sent");

      // A desk made under the same lock says the same, as a toast (a
      // failure of the store shows there), and the form keeps its values.
      await h.click("New desk");
      await h.type("#desk-name", "Locked desk");
      await h.click("Create desk");
      const said = await waitFor("the busy toast", async () =>
        d.executeScript("return [...document.querySelectorAll('.toast')].map((t) => t.innerText).find((t) => t.includes('busy')) ?? null"), { timeout: 40000 });
      assert.match(said, /^The data file is busy; try again in a moment\./);
      assert.equal(await d.executeScript("return document.querySelector('#desk-name').value"), "Locked desk");
      await h.click("Cancel");
      await h.waitGone("[role=dialog]");

      await lock.release();
      released = true;
      await h.click("Retry");
      await waitFor("the answer", async () => (await h.items()).some((i) => i.kind === "assistant" && i.text.includes("Hello from the fake model.")), { timeout: 20000 });
      await h.idle();
      const items = await h.items();
      assert.deepEqual(items.map((i) => [i.kind, i.status]), [["user", "completed"], ["assistant", "completed"]], JSON.stringify(items));
      assert.ok(items[0].text.includes(message));
    } finally {
      if (!released) await lock.release();
    }
    assert.equal(await d.executeScript("return document.querySelector('#message-input').value"), "");
  });
});
