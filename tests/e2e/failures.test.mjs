// What the screens show when something fails or goes away, in the real
// window against the loopback fakes: the authentication banner ends with its
// session; a toast raised over an open dialog leaves its actions in view and
// in reach; a removed resource reads as gone at once and a draft's missing
// file is shown before Send; lists that could not be loaded say so; and
// where focus goes after a picker, a delete, Create desk and the drawer.
// Native failures are stood in for by the automation hook's forced
// rejections (window.__tandemixTest.rejections), as a native text would be.
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { answerDialog, windowsNamed } from "./dialogs.mjs";
import { GOOD_KEY } from "./fakes.mjs";
import { chatPage, settlePage, shootBothSizes, startWithFakes, stopAll, useAtHelpDesk, useWithoutAccount, waitFor, withBodyFocus } from "./harness.mjs";

const shoot = (app, name) => shootBothSizes(app, `failures-${name}`, () => chatPage(app).horizontalOverflow([".dialog", ".page"]));

const AUTH = "An authentication error occurred. Please log in again.";
const NETWORK = "A network error occurred. Please check your connection.";

function page(app) {
  const d = app.driver;
  return {
    ...chatPage(app),
    // What has focus: its id, label, title or text.
    focused: () =>
      d.executeScript(`
        const e = document.activeElement;
        if (!e || e === document.body) return "body";
        return e.id || e.getAttribute("aria-label") || e.getAttribute("title") || e.innerText.trim() || e.tagName;`),
    failNext: (rejections) => d.executeScript("window.__tandemixTest.rejections = arguments[0];", rejections),
    restore: () => d.executeScript("delete window.__tandemixTest.rejections;"),
    // Two frames drawn after now: what a click shows is in the page by then.
    frames: () => d.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));"),
    press: (...keys) => d.actions().sendKeys(...keys).perform(),
  };
}

describe("failures and what goes away", () => {
  let fakes;
  let app;
  // The user's Documents folder: the compiled file scope holds the files
  // directly in it, so the page may add them by name.
  let folder;
  beforeEach(async () => {
    await settlePage(app);
    await app?.driver.executeScript("delete window.__tandemixTest.rejections;").catch(() => {});
  });

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    folder = path.join(app.home, "Documents");
    mkdirSync(folder, { recursive: true });
    const h = page(app);
    await useAtHelpDesk(app, h, "Wren", "wren@example.test");
  });

  after(async () => {
    await stopAll(app, fakes);
  });

  // A file in the Documents folder, added to the resources.
  async function resourceFile(name, text) {
    const file = path.join(folder, name);
    writeFileSync(file, text);
    const added = await app.invoke("add_or_get_resource", { filePath: file });
    assert.equal(added.ok, true, JSON.stringify(added));
    return file;
  }

  // Attaches a resource through the composer's resource picker.
  async function attachFromResources(h, name) {
    await h.click("Attach from resources");
    const search = await h.find("input[role=combobox]");
    await search.sendKeys(name);
    await waitFor(`${name} in the picker`, async () => (await h.text("#picker-list")).includes(name));
    await search.sendKeys(Key.ENTER);
    await h.button(`Preview ${name}`);
  }

  const openHelpDesk = async (h) => {
    await (await h.find("nav[aria-label=Desks] button.row-btn[title='Help Desk']")).click();
    await h.find("#message-input");
  };

  it("signing out ends the authentication banner: neither the sign-in screen nor the next sign-in shows it", async () => {
    const h = page(app);
    await h.failNext({ get_prompts_for_desk: "Not authenticated" });
    await h.click("Prompts");
    await h.waitText(".banner", AUTH);
    await h.restore();
    await shoot(app, "auth-banner");
    await openHelpDesk(h);
    await h.click("Settings");
    await h.click("Sign out");
    await h.waitView("signin");
    await h.find("#signin-email");
    assert.equal(await h.text(".banner"), "", "no banner above the sign-in screen");
    await shoot(app, "signed-out");
    await useWithoutAccount(h, "Wren", "wren@example.test");
    await h.waitView("app");
    await h.waitText("body", "Start a conversation in Help Desk");
    assert.equal(await h.text(".banner"), "", "no banner above the next session");
  });

  it("a toast raised while a dialog is open leaves its Save and Cancel in view, clickable and reachable by Tab", async () => {
    const h = page(app);
    const d = app.driver;
    await h.setSize(800, 600);
    try {
      await (await h.find("nav[aria-label=Desks] button.row-btn[title='Help Desk']")).click();
      await h.click("Actions for Help Desk");
      await h.click("Desk settings");
      await h.find("[role=dialog] #desk-name");
      await h.failNext({ update_desk: "Failed to save the desk: Connection reset by peer" });
      await h.click("Save", { within: "//*[@role='dialog']" });
      const toast = await h.find(".toast");
      await waitFor("the toast's sentence", async () => (await toast.getText()).includes(NETWORK));
      // Details opened: the toast stays, and grows.
      await (await toast.findElement({ css: "summary" })).click();
      await waitFor("the native text", async () => (await toast.getText()).includes("Connection reset by peer"));
      // At this size a floating toast would cover the dialog's actions.
      await h.frames();
      console.log(`screenshot: ${await app.screenshot("failures-toast-in-dialog-800x600")}`);
      const uncovered = (label) =>
        d.executeScript(
          `const b = [...document.querySelectorAll("[role=dialog] .dialog-actions button")].find((x) => x.innerText.trim() === arguments[0]);
           b.scrollIntoView({ block: "nearest" });
           const r = b.getBoundingClientRect();
           const inView = r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
           const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           return inView && b.contains(top) ? "" : (top?.outerHTML ?? "nothing").slice(0, 160);`,
          label,
        );
      assert.equal(await uncovered("Save"), "", "Save is in view and nothing covers it");
      assert.equal(await uncovered("Cancel"), "", "Cancel is in view and nothing covers it");
      // A keyboard user in the dialog reaches the toast's Dismiss.
      await d.executeScript(`[...document.querySelectorAll("[role=dialog] .dialog-actions button")].find((x) => x.innerText.trim() === "Save").focus();`);
      await waitFor("Tab to reach the toast's Dismiss", async () => {
        if ((await h.focused()) === "Dismiss") return true;
        await h.press(Key.TAB);
        return false;
      }, { timeout: 5000 });
      assert.equal(await d.executeScript("return !!document.activeElement.closest('[role=dialog]')"), true, "without leaving the dialog");
      await h.click("Cancel", { within: "//*[@role='dialog']" });
      await h.waitGone("[role=dialog]");
      // Held since its Details opened: it goes when dismissed.
      await h.click("Dismiss");
      await h.waitGone(".toast");
    } finally {
      await h.restore();
      await h.setSize(1200, 800);
    }
  });

  // What lies on the middle of each control of `controls` (a script
  // answering { name: element }), when it is not the control itself (""
  // when nothing covers it); controls not shown are left out.
  const coveredOf = (app, controls) =>
    app.driver.executeScript(`
      const controls = (() => { ${controls} })();
      const out = {};
      for (const [name, el] of Object.entries(controls)) {
        if (!el) continue;
        const r = el.getBoundingClientRect();
        const inView = r.width > 0 && r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        out[name] = inView && el.contains(top) ? "" : (top?.outerHTML ?? "nothing").slice(0, 120);
      }
      return out;`);
  const allUncovered = async (app, controls, want, when) => {
    const found = await coveredOf(app, controls);
    assert.deepEqual(Object.keys(found).sort(), [...want].sort(), `${when}: the controls shown`);
    for (const [name, what] of Object.entries(found)) assert.equal(what, "", `${when}: ${name} is in view and nothing covers it`);
  };
  // The composer's controls and the header's, by name.
  const CHAT_CONTROLS = `
    const composer = document.querySelector(".composer");
    const buttons = [...composer.querySelectorAll("button"), ...document.querySelectorAll(".header button")];
    const byText = (t) => buttons.find((b) => b.innerText.trim() === t || b.getAttribute("aria-label") === t);
    return {
      Send: byText("Send"),
      Stop: byText("Stop interaction"),
      "the model selector": composer.querySelector("select[aria-label=Model]"),
      Workflow: byText("Workflow"),
      attach: byText("Attach files"),
      "attach from resources": byText("Attach from resources"),
      "the tool chip": document.querySelector(".header .chip"),
      "Report an Issue": byText("Report an Issue"),
      "the context panel toggle": byText("Context panel"),
    };`;
  const CHAT_SHOWN = ["the model selector", "Workflow", "attach", "attach from resources", "the tool chip", "Report an Issue", "the context panel toggle"];

  // A toast held open by a test that failed would stay for the next one.
  const dismissToasts = (app) => app.driver.executeScript("document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click())");

  // The first item of the transcript in view and where it stands in the
  // window.
  const firstVisible = (app) =>
    app.driver.executeScript(`
      const t = document.querySelector(".transcript");
      const top = t.getBoundingClientRect().top;
      for (const a of t.querySelectorAll("article")) {
        const r = a.getBoundingClientRect();
        if (r.bottom > top) return a.dataset.id + " at " + r.top.toFixed(1);
      }
      return null;`);
  // Where each control of `controls` stands in the window.
  const placesOf = (app, controls) =>
    app.driver.executeScript(`
      const controls = (() => { ${controls} })();
      return Object.fromEntries(Object.entries(controls).filter(([, el]) => el).map(([name, el]) => {
        const r = el.getBoundingClientRect();
        return [name, r.left.toFixed(1) + "," + r.top.toFixed(1)];
      }));`);

  it("a toast outside a dialog floats: it covers none of the composer's or the header's controls and moves nothing of a scrolled transcript, at 800×600 and 1200×800, with its Details closed or open, also while a turn runs", async () => {
    const h = page(app);
    const d = app.driver;
    // A failed model choice raises a toast with Details.
    const raiseToast = async () => {
      await h.failNext({ set_active_model: "Failed to save the model: Connection reset by peer" });
      await d.executeScript(`const s = document.querySelector(".composer select[aria-label=Model]");
                             s.dispatchEvent(new Event("change", { bubbles: true }));`);
      const toast = await h.find(".toast");
      await waitFor("the toast's sentence", async () => (await toast.getText()).includes(NETWORK));
      await h.restore();
      return toast;
    };
    // Nothing covered and the first item in view where it was.
    const check = async (anchor, shown, when) => {
      await h.frames();
      await allUncovered(app, CHAT_CONTROLS, shown, when);
      assert.equal(await firstVisible(app), anchor, `${when}: the first visible item keeps its offset`);
    };

    await openHelpDesk(h);
    await h.newChat();
    // A conversation longer than the window, scrolled up from its end.
    const conversationId = Number(await d.executeScript("return document.querySelector('nav[aria-label=Conversations] li[aria-current=true] [data-roving]').dataset.roving"));
    await d.executeScript(
      `for (let i = 0; i < 24; i++)
         window.__TANDEMIX_BRIDGE__.deliver("llm-content-received", JSON.stringify({
           type: "llm-content-received", conversationId: arguments[0], content: "Answer " + i + "\\n\\nSome text that takes a little room in the transcript, more than one line of it at either size.",
           interactionRound: 1, isFinal: false, thoughts: null }));`,
      conversationId,
    );
    await waitFor("24 items", async () => (await d.executeScript("return document.querySelectorAll('.transcript article').length")) === 24);
    try {
      for (const [w, hgt] of [[1200, 800], [800, 600]]) {
        await h.setSize(w, hgt);
        await d.executeScript("const t = document.querySelector('.transcript'); t.scrollTop = t.scrollHeight / 3; t.dispatchEvent(new Event('scroll'));");
        await h.frames();
        await h.frames();
        const anchor = await firstVisible(app);
        const toast = await raiseToast();
        await check(anchor, ["Send", ...CHAT_SHOWN], `${w}×${hgt}, a toast came, Details closed`);
        console.log(`screenshot: ${await app.screenshot(`failures-toast-${w}x${hgt}`)}`);
        await (await toast.findElement({ css: "summary" })).click();
        await waitFor("the native text", async () => (await toast.getText()).includes("Connection reset by peer"));
        await check(anchor, ["Send", ...CHAT_SHOWN], `${w}×${hgt}, Details open`);
        console.log(`screenshot: ${await app.screenshot(`failures-toast-held-${w}x${hgt}`)}`);
        // Held since its Details opened: it goes when dismissed.
        await h.click("Dismiss");
        await h.waitGone(".toast");
        await check(anchor, ["Send", ...CHAT_SHOWN], `${w}×${hgt}, the toast gone`);
      }

      // While a turn runs, Stop takes Send's place: the toast leaves it in reach too.
      let answer;
      fakes.handlers["/anthropic/v1/messages"] = (req, res, url, body) =>
        new Promise((resolve) => (answer = () => resolve(fakes.anthropicReply(res, JSON.parse(body || "{}"), [{ type: "text", text: "Done." }]))));
      try {
        await h.type("#message-input", "Take your time");
        await h.click("Send");
        await h.button("Stop interaction");
        for (const [w, hgt] of [[800, 600], [1200, 800]]) {
          await h.setSize(w, hgt);
          const toast = await raiseToast();
          await (await toast.findElement({ css: "summary" })).click();
          await h.frames();
          await allUncovered(app, CHAT_CONTROLS, ["Stop", ...CHAT_SHOWN], `${w}×${hgt}, a turn running`);
          await h.click("Dismiss");
          await h.waitGone(".toast");
        }
      } finally {
        await waitFor("the held request", async () => answer !== undefined, { timeout: 30000 });
        answer();
        delete fakes.handlers["/anthropic/v1/messages"];
      }
      await h.idle(30000);
    } finally {
      await h.restore();
      await dismissToasts(app);
      await h.setSize(1200, 800);
      // Its items live in the page only: by its title it is not the empty
      // conversation "New chat" opens again.
      await app.invoke("update_conversation_title", { id: conversationId, title: "Toasts over a transcript" });
    }
  });

  it("a toast over a screen of its own covers none of its controls and moves none: the resources' Add files, filter and row actions, at 800×600 and 1200×800, with its Details closed or open", async () => {
    const h = page(app);
    const d = app.driver;
    await resourceFile("toast-under.txt", "Under a toast.\n");
    await h.click("Resources");
    await h.waitText(".page", "toast-under.txt");
    const controls = `
      const page = document.querySelector(".page");
      const out = { "Add files": [...page.querySelectorAll("button")].find((b) => b.innerText.trim() === "Add files"),
                    filter: page.querySelector("input") };
      page.querySelectorAll("tbody tr").forEach((row, i) =>
        row.querySelectorAll("button").forEach((b) => (out["row " + i + " " + b.getAttribute("aria-label")] = b)));
      return out;`;
    try {
      for (const [w, hgt] of [[1200, 800], [800, 600]]) {
        await h.setSize(w, hgt);
        const shown = Object.keys(await coveredOf(app, controls));
        assert.ok(shown.length >= 5, `the screen's controls (${shown})`);
        const places = await placesOf(app, controls);
        // Opening a file in the system viewer fails: a toast with Details.
        await h.failNext({ open_file_external: "Failed to open the file: Connection reset by peer" });
        await (await d.findElement({ css: ".page tbody tr button[aria-label^='Open ']" })).click();
        const toast = await h.find(".toast");
        await waitFor("the toast's sentence", async () => (await toast.getText()).includes(NETWORK));
        await h.restore();
        await h.frames();
        await allUncovered(app, controls, shown, `${w}×${hgt}, Details closed`);
        assert.deepEqual(await placesOf(app, controls), places, `${w}×${hgt}: nothing of the screen moved as the toast came`);
        await (await toast.findElement({ css: "summary" })).click();
        await waitFor("the native text", async () => (await toast.getText()).includes("Connection reset by peer"));
        await h.frames();
        await allUncovered(app, controls, shown, `${w}×${hgt}, Details open`);
        assert.deepEqual(await placesOf(app, controls), places, `${w}×${hgt}: nothing of the screen moved as its Details opened`);
        console.log(`screenshot: ${await app.screenshot(`failures-toast-resources-${w}x${hgt}`)}`);
        await h.click("Dismiss");
        await h.waitGone(".toast");
        await h.frames();
        assert.deepEqual(await placesOf(app, controls), places, `${w}×${hgt}: nothing of the screen moved as the toast went`);
      }
    } finally {
      await h.restore();
      await dismissToasts(app);
      await h.setSize(1200, 800);
      await openHelpDesk(h);
    }
  });

  // Of the controls of `controls` (a script answering { name: element })
  // in view inside their scrolling page, wholly or in part, those
  // something else covers: name → what lies on the middle of the part in
  // view.
  const coveredInView = (app, controls) =>
    app.driver.executeScript(`
      const controls = (() => { ${controls} })();
      const out = {};
      for (const [name, el] of Object.entries(controls)) {
        if (!el) continue;
        const r = el.getBoundingClientRect();
        const page = el.closest(".page")?.getBoundingClientRect() ?? { top: 0, bottom: innerHeight };
        const from = Math.max(r.top, page.top, 0);
        const to = Math.min(r.bottom, page.bottom, innerHeight);
        if (r.width === 0 || to - from < 4) continue;
        const top = document.elementFromPoint(r.left + r.width / 2, (from + to) / 2);
        if (!el.contains(top)) out[name] = (top?.outerHTML ?? "nothing").slice(0, 120);
      }
      return out;`);
  // The header's controls, and the screen's toolbar: its primary button
  // and its filter.
  const TOOLBAR = (button, filter) => `
    const page = document.querySelector(".page");
    return {
      [${JSON.stringify(button)}]: [...page.querySelectorAll("button")].find((b) => b.innerText.trim() === ${JSON.stringify(button)}),
      ${filter ? `filter: page.querySelector(${JSON.stringify(filter)}),` : ""}
      "the tool chip": document.querySelector(".header .chip"),
      "Report an Issue": [...document.querySelectorAll(".header button")].find((b) => b.innerText.trim() === "Report an Issue"),
      "the context panel toggle": document.querySelector(".header button[aria-label='Context panel']"),
    };`;
  // Every toast's own buttons (Dismiss, Details) take a click at their
  // middle, and each toast lies wholly in the window.
  const toastsReachable = (app) =>
    app.driver.executeScript(`
      const out = [];
      for (const t of document.querySelectorAll(".toast")) {
        const r = t.getBoundingClientRect();
        if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) out.push("a toast outside the window: " + t.innerText.slice(0, 40));
        for (const b of t.querySelectorAll("button, summary")) {
          const s = b.getBoundingClientRect();
          const top = document.elementFromPoint(s.left + s.width / 2, s.top + s.height / 2);
          if (!b.contains(top)) out.push((b.getAttribute("aria-label") || b.innerText.trim()) + " is under " + (top?.outerHTML ?? "nothing").slice(0, 120));
        }
      }
      return out;`);

  it("a toast over a full list covers none of the view's primary actions, no drawer covers it, and identical ones stand as one: 34 files, 12 prompts, the drawer at 800×600, seven identical failures", async () => {
    const h = page(app);
    const d = app.driver;
    const added = [];
    for (let i = 0; i < 32; i++) added.push(await resourceFile(`listed-${String(i).padStart(2, "0")}.txt`, `File ${i}.\n`));
    const deskId = (await app.invoke("get_desks", {})).value.find((x) => x.name === "Help Desk").id;
    const prompts = [];
    for (let i = 0; i < 12; i++) {
      const made = await app.invoke("create_prompt", { request: { deskId, title: `Listed prompt ${i}`, content: `Say ${i}.`, variables: [] } });
      assert.equal(made.ok, true, JSON.stringify(made));
      prompts.push(made.value.id);
    }
    // A failure with Details, as a toast: opening a file outside fails.
    // (Clicked from the page: at 800×600 the drawer lies over the row.)
    const openFirst = () => d.executeScript("document.querySelector(\".page tbody tr button[aria-label^='Open ']\").click();");
    const failOpen = async () => {
      await h.failNext({ open_file_external: "Failed to open the file: Connection reset by peer" });
      await openFirst();
    };
    const detailsOpen = async () => {
      const toast = await h.find(".toast");
      await waitFor("the toast's sentence", async () => (await toast.getText()).includes(NETWORK));
      await (await toast.findElement({ css: "summary" })).click();
      await waitFor("the native text", async () => (await toast.getText()).includes("Connection reset by peer"));
      await h.frames();
      await h.frames();
    };
    const nothingCovered = async (controls, want, when) => {
      assert.deepEqual(await coveredOf(app, controls), Object.fromEntries(want.map((k) => [k, ""])), when);
      assert.deepEqual(await toastsReachable(app), [], `${when}: the toast's own buttons`);
    };
    try {
      for (const [w, hgt] of [[1200, 800], [800, 600]]) {
        await h.setSize(w, hgt);
        await h.click("Resources");
        await h.waitText(".page", "listed-31.txt");
        assert.ok((await d.executeScript("return document.querySelectorAll('.page tbody tr').length")) >= 34, "34 files or more");
        assert.ok(await d.executeScript("const p = document.querySelector('.page'); return p.scrollHeight > p.clientHeight + 200;"), "the list fills the view");
        await failOpen();
        await h.find(".toast");
        await h.frames();
        await nothingCovered(TOOLBAR("Add files", "input"), ["Add files", "filter", "the tool chip", "Report an Issue", "the context panel toggle"], `Resources ${w}×${hgt}`);
        await detailsOpen();
        await nothingCovered(TOOLBAR("Add files", "input"), ["Add files", "filter", "the tool chip", "Report an Issue", "the context panel toggle"], `Resources ${w}×${hgt}, Details open`);
        console.log(`screenshot: ${await app.screenshot(`failures-toast-full-resources-${w}x${hgt}`)}`);
        await h.restore();
        await h.click("Dismiss");
        await h.waitGone(".toast");

        await h.click("Prompts");
        await h.waitText(".page", "Listed prompt 11");
        await h.failNext({ delete_prompt: "Failed to delete the prompt: Connection reset by peer" });
        const known = await windowsNamed("Quillmar Tandemix");
        await (await d.findElement({ xpath: "//li[@data-prompt='Listed prompt 11']//button[normalize-space(.)='Delete']" })).click();
        await answerDialog("Quillmar Tandemix", "yes", { known });
        await detailsOpen();
        await nothingCovered(TOOLBAR("Create Prompt"), ["Create Prompt", "the tool chip", "Report an Issue", "the context panel toggle"], `Prompts ${w}×${hgt}, Details open`);
        console.log(`screenshot: ${await app.screenshot(`failures-toast-full-prompts-${w}x${hgt}`)}`);
        await h.restore();
        await h.click("Dismiss");
        await h.waitGone(".toast");
      }

      // At 800×600 the context panel is a drawer over the view: the toast
      // stands above it, whole, its buttons in reach.
      await h.click("Resources");
      await h.waitText(".page", "listed-31.txt");
      await h.click("Context panel");
      await h.find(".context-panel.drawer");
      await failOpen();
      await detailsOpen();
      assert.deepEqual(await toastsReachable(app), [], "the toast over the drawer");
      assert.deepEqual(await coveredInView(app, `return { "Close panel": document.querySelector(".context-panel button[aria-label='Close panel']") };`), {}, "the drawer's Close");
      console.log(`screenshot: ${await app.screenshot("failures-toast-drawer-800x600")}`);
      await h.click("Dismiss");
      await h.waitGone(".toast");
      await h.click("Close panel");
      await h.waitGone(".context-panel.drawer");

      // Seven identical failures: one toast, counted, within the window.
      for (let i = 0; i < 7; i++) await openFirst();
      await waitFor("one toast counting seven", async () => (await d.executeScript("return [...document.querySelectorAll('.toast')].map((t) => t.querySelector('.toast-count')?.textContent ?? '1')")).join() === "×7");
      await h.frames();
      assert.deepEqual(await toastsReachable(app), [], "seven identical failures");
      await nothingCovered(TOOLBAR("Add files", "input"), ["Add files", "filter", "the tool chip", "Report an Issue", "the context panel toggle"], "seven identical failures");
      console.log(`screenshot: ${await app.screenshot("failures-toast-seven-identical-800x600")}`);
      await h.restore();
      await h.click("Dismiss");
      await h.waitGone(".toast");
    } finally {
      await h.restore();
      await dismissToasts(app);
      await h.setSize(1200, 800);
      for (const id of prompts) await app.invoke("delete_prompt", { promptId: id });
      for (const r of (await app.invoke("list_resources", { filter: null })).value ?? [])
        if (r.name.startsWith("listed-")) await app.invoke("remove_resource", { resourceId: r.id });
      await openHelpDesk(h);
    }
  });

  it("after \"Clear All Tokens\" at 800×600 the toast covers none of the settings' controls in view, with its Details open", async () => {
    const h = page(app);
    const SETTINGS = `
      const out = {};
      document.querySelectorAll(".page input, .page button, .page select").forEach((el, i) =>
        (out[i + " " + (el.getAttribute("aria-label") || el.innerText.trim() || el.tagName)] = el));
      out["the tool chip"] = document.querySelector(".header .chip");
      out["the context panel toggle"] = document.querySelector(".header button[aria-label='Context panel']");
      return out;`;
    await h.setSize(800, 600);
    try {
      await h.click("Settings");
      await h.click("Clear All Tokens");
      const toast = await h.find(".toast");
      await waitFor("the answer", async () => (await toast.getText()).includes("servers restarted. Servers will need to re-authenticate"));
      await h.frames();
      assert.deepEqual(await coveredInView(app, SETTINGS), {}, "the toast came");
      console.log(`screenshot: ${await app.screenshot("failures-toast-settings-800x600")}`);
      // The page scrolled back to its top: the key rows are in view.
      await app.driver.executeScript("document.querySelector('.page').scrollTop = 0;");
      await h.frames();
      await h.frames();
      assert.deepEqual(await coveredInView(app, SETTINGS), {}, "the page at its top");
      console.log(`screenshot: ${await app.screenshot("failures-toast-settings-top-800x600")}`);
      assert.deepEqual(await toastsReachable(app), []);
    } finally {
      await dismissToasts(app);
      await h.setSize(1200, 800);
      await openHelpDesk(h);
    }
  });

  it("a resource removed while its conversation is open reads as gone at once and opens nothing", async () => {
    const h = page(app);
    await h.newChat();
    await resourceFile("briefing.txt", "The briefing.\n");
    await resourceFile("spare.txt", "A spare file.\n");
    await attachFromResources(h, "briefing.txt");
    const message = "Here is the briefing.";
    await h.send(message);
    await waitFor("the answer", async () => (await h.items()).some((i) => i.kind === "assistant"), { timeout: 20000 });
    await h.idle();
    await h.button("Preview briefing.txt", { within: "//*[contains(@class,'sent-chips')]" });

    await h.click("Resources");
    await h.find("tr[data-resource='briefing.txt']");
    const known = await windowsNamed("Quillmar Tandemix");
    await h.click("Delete briefing.txt");
    await answerDialog("Quillmar Tandemix", "yes", { known });
    await h.waitGone("tr[data-resource='briefing.txt']");
    // Focus on the row that took its place, else the filter.
    await waitFor("focus after the delete", async () => {
      const at = await h.focused();
      return at.startsWith("Delete ") || at === "Filter resources" ? at : null;
    }, { timeout: 5000 });

    await openHelpDesk(h);
    await h.waitText(".item-user .sent-chips", "briefing.txt is no longer available");
    assert.equal(
      await app.driver.executeScript("return document.querySelectorAll(\".sent-chips button[aria-label='Preview briefing.txt']\").length"),
      0,
    );
    const gone = await h.find(".item-user .sent-chips .attach-chip.gone");
    await withBodyFocus("the gone chip is no control: a click on it, as on any text, leaves focus to the body", app.driver, () => gone.click());
    await h.frames();
    assert.equal(await app.driver.executeScript("return document.querySelectorAll('[role=dialog]').length"), 0, "the gone chip opens nothing");
    // The conversation's files no longer list it.
    await h.click("Context panel");
    try {
      await h.waitText(".context-panel", "No files attached yet.");
    } finally {
      await h.click("Context panel");
    }
    await shoot(app, "removed-resource");
  });

  it("a draft whose file is deleted shows it missing before Send, and sends once it is taken off", async () => {
    const h = page(app);
    await h.newChat();
    const file = await resourceFile("draft-notes.txt", "Draft notes.\n");
    await attachFromResources(h, "draft-notes.txt");
    await h.type("#message-input", "Read my notes.");
    rmSync(file);
    const asked = fakes.requests.filter((r) => r.url === "/anthropic/v1/messages").length;
    await h.click("Send");
    await h.waitText(".composer", "draft-notes.txt is no longer on disk. Remove it to send.");
    await h.find(".composer .attach-chip.missing");
    assert.equal(await h.enabled("Send"), false, "Send waits while the file is missing");
    assert.equal((await h.items()).length, 0, "nothing was sent");
    assert.equal(fakes.requests.filter((r) => r.url === "/anthropic/v1/messages").length, asked);
    await shoot(app, "draft-missing-file");
    await h.click("Remove draft-notes.txt");
    await waitFor("focus back in the input", async () => (await h.focused()) === "message-input", { timeout: 5000 });
    await h.click("Send");
    await waitFor("the answer", async () => (await h.items()).some((i) => i.kind === "assistant"), { timeout: 20000 });
    await h.idle();
  });

  it("lists that could not be loaded say so: the composer's pickers, the credentials, a previewed file that is gone", async () => {
    const h = page(app);
    // The composer asks for the desk's prompts when it shows.
    await h.failNext({ get_prompts_for_desk: "Failed to load prompts: Connection reset by peer", list_resources: "Failed to list resources: Connection reset by peer" });
    await h.click("Settings");
    await openHelpDesk(h);
    await (await h.find(".composer button[aria-label=Prompts]")).click();
    await h.waitText(".popover", `Prompts could not be loaded. ${NETWORK}`);
    await shoot(app, "prompt-list-failed");
    await h.press(Key.ESCAPE);
    await h.waitGone(".popover");
    await waitFor("focus back in the input after Esc", async () => (await h.focused()) === "message-input", { timeout: 5000 });
    await h.click("Attach from resources");
    await h.waitText(".popover", `Resources could not be loaded. ${NETWORK}`);
    await h.press(Key.ESCAPE);
    await h.waitGone(".popover");
    await waitFor("focus back in the input after Esc", async () => (await h.focused()) === "message-input", { timeout: 5000 });

    // The credentials screen shows its reasons as sent.
    const vaultReason = "Failed to list credentials: the vault key file is unreadable";
    await h.failNext({ vault_list_credentials: vaultReason });
    await (await h.find("nav[aria-label=Workspace] button[aria-haspopup=menu]")).click();
    await h.click("Credentials");
    await h.waitText(".page", vaultReason);
    await h.restore();

    // A text file gone since it was added: the preview says so by the
    // sentence every path uses, not the native text.
    const gone = await resourceFile("vanished.md", "# Soon gone\n");
    rmSync(gone);
    await h.click("Resources");
    await h.click("Preview vanished.md");
    const said = await h.waitText("[role=dialog] .preview-body", "vanished.md is no longer on disk");
    assert.doesNotMatch(said, /File not found/);
    await shoot(app, "preview-file-gone");
  });

  it("a list that could not be loaded shows its failure in place of its empty state: tool servers, prompts, resources", async () => {
    const h = page(app);
    // A new desk: every list of it is empty, and its tool servers load as it becomes active.
    await h.failNext({
      mcp_list_servers: "Failed to list servers: Connection reset by peer",
      get_prompts_for_desk: "Failed to load prompts: Connection reset by peer",
      list_resources: "Failed to list resources: Connection reset by peer",
    });
    await h.click("New desk");
    await h.type("[role=dialog] #desk-name", "Empty lists");
    await h.click("Create desk", { within: "//*[@role='dialog']" });
    await h.waitGone("[role=dialog]");
    for (const [screen, empty] of [
      ["Tool servers", "No tool servers in this desk yet."],
      ["Prompts", "No prompts in this desk yet."],
      ["Resources", "No files yet."],
    ]) {
      await h.click(screen);
      await h.waitText(".page", NETWORK);
      const shown = await h.text(".page");
      assert.ok(!shown.includes(empty), `${screen}: the failure, not "${empty}" (${shown})`);
      assert.equal(await app.driver.executeScript("return document.querySelectorAll('.toast').length"), 0, `${screen}: no toast as well`);
      await shoot(app, `list-failed-${screen.toLowerCase().replace(" ", "-")}`);
    }
    // The header's chip does not call a list it could not load empty.
    const chip = () => app.driver.executeScript("return document.querySelector('.header .chip')?.innerText.trim()");
    assert.equal(await chip(), "Tool servers not loaded");
    await h.restore();
    // The tool servers' failure offers to ask again; the answer replaces it.
    await h.click("Tool servers");
    await h.click("Try again");
    await h.waitText(".page", "No tool servers in this desk yet.");
    assert.ok(!(await h.text(".page")).includes(NETWORK), "the list that loaded takes the failure away");
    await waitFor("the chip after the list loaded", async () => (await chip()) === "No tool servers");
    await h.click("Prompts");
    await h.waitText(".page", "No prompts in this desk yet.");
    assert.ok(!(await h.text(".page")).includes(NETWORK), "a load that works takes the failure away");
  });

  it("focus: on the new desk after Create desk, and in the drawer it opens at 800×600", async () => {
    const h = page(app);
    await h.click("New desk");
    await h.type("[role=dialog] #desk-name", "Field notes");
    await h.click("Create desk", { within: "//*[@role='dialog']" });
    await h.waitGone("[role=dialog]");
    await waitFor("focus on the new desk's row", async () => (await h.focused()) === "Field notes", { timeout: 10000 });
    await h.find("#message-input");
    await h.setSize(800, 600);
    try {
      await h.click("Context panel");
      await h.find(".context-panel.drawer");
      await waitFor("focus in the drawer", async () => (await h.focused()) === "Close panel", { timeout: 5000 });
      await h.press(Key.ESCAPE);
      await h.waitGone(".context-panel");
      assert.equal(await h.focused(), "Context panel", "back on the toggle");
    } finally {
      await h.setSize(1200, 800);
    }
  });

  it("\"No desks yet\" has the user's menu with Sign out, also under the authentication banner", async () => {
    // Last: a fresh start, whose user finished onboarding without the Help
    // Desk, in place of this suite's application (one runs at a time).
    await app.stop();
    app = null;
    const fresh = await startWithFakes();
    try {
      const h = page(fresh.app);
      await useWithoutAccount(h, "Ives", "ives@example.test");
      await h.waitView("onboarding");
      assert.equal((await fresh.app.invoke("set_llm_api_key", { provider: "anthropic", apiKey: GOOD_KEY })).ok, true);
      assert.equal((await fresh.app.invoke("complete_onboarding")).ok, true);
      await fresh.app.driver.navigate().refresh();
      await h.waitView("app");
      await h.waitText("body", "No desks yet");
      // A session the backend no longer takes: the banner says so.
      await h.failNext({ create_desk: "Not authenticated" });
      await h.click("Create desk");
      await h.type("[role=dialog] #desk-name", "Anything");
      await h.click("Create desk", { within: "//*[@role='dialog']" });
      await h.waitText(".banner", AUTH);
      await h.restore();
      await h.click("Cancel", { within: "//*[@role='dialog']" });
      await h.waitGone("[role=dialog]");
      await (await h.find(".no-desks-bar button[aria-haspopup=menu]")).click();
      await h.button("Sign out");
      await h.frames();
      await shoot(fresh.app, "no-desks-sign-out");
      await h.click("Sign out");
      await h.waitView("signin");
      assert.equal(await h.text(".banner"), "", "the banner ended with its session");
    } finally {
      await stopAll(fresh.app, fresh.fakes);
    }
  });
});
