// Keyboard use and where focus lands, in the real window: a fresh window
// used by keyboard alone (the skip link, typing, Return sends), a draft
// continued after tabbing back, focus after "New chat", after Save in Desk
// settings and after a confirmed delete of a desk and of a conversation, and
// the sign-in form for use without an account (the first empty field, what a
// disabled Continue waits for).
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { answerDialog, windowsNamed } from "./dialogs.mjs";
import { chatPage, settlePage, startWithFakes, stopAll, useAtHelpDesk, waitFor } from "./harness.mjs";

// Keys pressed where focus is, as a person types them.
const press = (app, ...keys) => app.driver.actions().sendKeys(...keys).perform();

// What has focus: its id, label, title or text, for comparing.
const focused = (app) =>
  app.driver.executeScript(`
    const e = document.activeElement;
    if (!e || e === document.body) return "body";
    return e.id || e.getAttribute("aria-label") || e.getAttribute("title") || e.innerText.trim() || e.tagName;`);

// Opens the menu of a sidebar row by keyboard: the row, then arrow right to
// its menu button, Return, and the menu's first item focused.
async function openRowMenu(app, nav, title) {
  const h = chatPage(app);
  await (await h.find(`nav[aria-label=${nav}] button.row-btn[title=${JSON.stringify(title)}]`)).click();
  await press(app, Key.ARROW_RIGHT);
  assert.equal(await focused(app), `Actions for ${title}`);
  await press(app, Key.ENTER);
  await waitFor("the row's menu", async () => app.driver.executeScript("return !!document.activeElement.closest('[role=menu]')"));
}

const rowTitles = (app, nav) =>
  app.driver.executeScript(`return [...document.querySelectorAll("nav[aria-label=${nav}] button.row-btn")].map((b) => b.title);`);

describe("keyboard and focus", () => {
  let fakes;
  let app;
  beforeEach(() => settlePage(app));

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    const h = chatPage(app);
    await useAtHelpDesk(app, h, "Ines", "ines@example.test");
  });

  after(() => stopAll(app, fakes));

  it("a fresh window by keyboard alone: Tab to the skip link, Return, type, Return sends", async () => {
    const h = chatPage(app);
    await app.driver.navigate().refresh();
    await h.waitView("app");
    await h.waitText("body", "Start a conversation in Help Desk");
    assert.equal(await focused(app), "body");
    await press(app, Key.TAB);
    assert.equal(await focused(app), "Skip to message input");
    await press(app, Key.ENTER);
    await waitFor("focus in the message input", async () => (await focused(app)) === "message-input");
    const message = "Typed without a mouse.";
    await press(app, message);
    assert.equal(await app.driver.executeScript("return document.querySelector('#message-input').value"), message);
    await press(app, Key.ENTER);
    await waitFor("the answer", async () => (await h.items()).some((i) => i.kind === "assistant" && i.text.includes("Hello from the fake model.")), { timeout: 20000 });
    const items = await h.items();
    assert.ok(items[0].kind === "user" && items[0].text.includes(message), JSON.stringify(items));
    await h.idle();

    // A draft left and tabbed back into goes on where it ended.
    await press(app, "first half");
    await app.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    assert.notEqual(await focused(app), "message-input");
    await press(app, Key.TAB);
    assert.equal(await focused(app), "message-input");
    await press(app, ", second half");
    assert.equal(await app.driver.executeScript("return document.querySelector('#message-input').value"), "first half, second half");
  });

  it("\"New chat\" puts focus in the new conversation's message input", async () => {
    const h = chatPage(app);
    // By mouse and by keyboard on the row.
    await h.newChat();
    await waitFor("focus in the message input", async () => (await focused(app)) === "message-input");
    const row = await h.find("nav[aria-label=Conversations] button.row-btn[title='New chat']");
    await app.driver.executeScript("arguments[0].focus()", row);
    await press(app, Key.ENTER);
    await waitFor("focus in the message input", async () => (await focused(app)) === "message-input");
  });

  it("Save in Desk settings puts focus on the desk's row under its new name", async () => {
    const h = chatPage(app);
    for (const name of ["Atlas", "Borealis"]) {
      await h.click("New desk");
      await h.type("#desk-name", name);
      await h.click("Create desk");
      await h.waitGone("[role=dialog]");
    }
    await openRowMenu(app, "Desks", "Atlas");
    await press(app, Key.ENTER);
    await h.find("[role=dialog] #desk-name");
    await h.type("#desk-name", "Atlas renamed");
    await h.click("Save");
    await h.waitGone("[role=dialog]");
    await waitFor("focus on the renamed row", async () => (await focused(app)) === "Atlas renamed", { timeout: 5000 });
  });

  it("a confirmed delete puts focus on the desk that opened in the deleted one's place, and on the next conversation", async () => {
    const h = chatPage(app);
    // The desk's row menu: Desk settings, Delete. Its row was clicked to
    // reach the menu, so the deleted desk is the open one.
    await openRowMenu(app, "Desks", "Atlas renamed");
    const known = await windowsNamed("Quillmar Tandemix");
    await press(app, Key.ARROW_DOWN, Key.ENTER);
    await answerDialog("Quillmar Tandemix", "yes", { known, shot: "keyboard-delete-confirm" });
    await waitFor("the desk to go", async () => !(await rowTitles(app, "Desks")).includes("Atlas renamed"));
    const opened = () =>
      app.driver.executeScript("return document.querySelector('nav[aria-label=Desks] [aria-current=true] .row-btn')?.title ?? ''");
    await waitFor("focus on the desk that opened", async () => {
      const open = await opened();
      return open !== "" && (await focused(app)) === open;
    }, { timeout: 5000 });
    assert.equal(await opened(), "Help Desk");

    // Conversations with something in them, so each keeps its own row.
    for (const text of ["First topic", "Second topic"]) {
      await h.newChat();
      await h.send(text);
      await waitFor("the answer", async () => (await h.items()).some((i) => i.kind === "assistant"), { timeout: 20000 });
      await h.idle();
    }
    await h.waitText("nav[aria-label=Conversations]", "Second topic");
    const titles = await rowTitles(app, "Conversations");
    const doomed = titles.indexOf("Second topic");
    const next = titles[doomed + 1] ?? titles[doomed - 1];
    await openRowMenu(app, "Conversations", "Second topic");
    const before = await windowsNamed("Quillmar Tandemix");
    await press(app, Key.ENTER);
    await answerDialog("Quillmar Tandemix", "yes", { known: before });
    await waitFor("the conversation to go", async () => !(await rowTitles(app, "Conversations")).includes("Second topic"));
    await waitFor("focus on the next conversation", async () => (await focused(app)) === next, { timeout: 5000 });
  });

  // The confirmation is a window of its own: while it has the keyboard the
  // page's window is not the active one, and the row's menu button, shown
  // only while its row holds focus, must not lose focus for it.
  it("a delete answered No leaves focus on the row's menu button, the row kept", async () => {
    await openRowMenu(app, "Conversations", "First topic");
    const known = await windowsNamed("Quillmar Tandemix");
    await press(app, Key.ENTER);
    await answerDialog("Quillmar Tandemix", "no", { known });
    await waitFor("the page's window to have the keyboard again", async () => app.driver.executeScript("return document.hasFocus()"));
    assert.equal(await focused(app), "Actions for First topic");
    assert.ok((await rowTitles(app, "Conversations")).includes("First topic"));
  });

  // Last: it signs the user out.
  it("use without an account: the first empty field takes focus, and a disabled Continue says what it waits for", async () => {
    const h = chatPage(app);
    await (await h.find(".sidebar-footer button[aria-haspopup=menu]")).click();
    await h.click("Sign out");
    await h.waitView("signin");
    await h.click("Use without an account");
    await waitFor("focus in the name field", async () => (await focused(app)) === "local-name");
    const waitsFor = () =>
      app.driver.executeScript(`
        const b = [...document.querySelectorAll("form button[type=submit]")].find((x) => x.innerText.trim() === "Continue");
        const hint = b.getAttribute("aria-describedby");
        return {disabled: b.disabled, hint: hint ? document.getElementById(hint)?.innerText ?? "" : null};`);
    assert.deepEqual(await waitsFor(), { disabled: true, hint: "Enter your name and your e-mail address to continue." });
    await press(app, "Ines");
    assert.deepEqual(await waitsFor(), { disabled: true, hint: "Enter your e-mail address to continue." });
    await press(app, Key.TAB, "ines");
    assert.deepEqual(await waitsFor(), { disabled: true, hint: "Enter a full e-mail address to continue." });
    await app.screenshot("keyboard-local-waits");
    await press(app, "@example.test");
    assert.deepEqual(await waitsFor(), { disabled: false, hint: null });
    // Back to the account form: its first empty field.
    await h.click("Sign in with an account instead");
    await waitFor("focus in the password field", async () => (await focused(app)) === "signin-password");
  });
});
