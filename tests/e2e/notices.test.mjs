// Where notices stand in the real window when there is little room: the
// newest one always in sight, no control of a form ever under a notice (the
// older ones fold into a count that opens them as a popup), a standing
// notice that stays put while the page scrolls under real wheel input, and
// the header's title that keeps its words at 800×600. Failures are stood in
// for by the automation hook's forced rejections, as a native text would be.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, beforeEach, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { windowsNamed } from "./dialogs.mjs";
import { chatPage, settlePage, sleep, startWithFakes, stopAll, useAtHelpDesk, waitFor } from "./harness.mjs";

const run = promisify(execFile);
// What has focus: "body", "the count", "Dismiss of n" (n: which notice,
// oldest first), or the focused control's id, label or text.
const FOCUSED = `
  const e = document.activeElement;
  if (!e || e === document.body) return "body";
  if (e.classList.contains("toast-fold")) return "the count";
  if (e.getAttribute("aria-label") === "Dismiss") return "Dismiss of " + ([...document.querySelectorAll(".toasts .toast")].indexOf(e.closest(".toast")) + 1);
  return e.id || e.getAttribute("aria-label") || e.innerText.trim() || e.tagName;`;
const NETWORK = "A network error occurred. Please check your connection.";

function page(app) {
  const d = app.driver;
  return {
    ...chatPage(app),
    failNext: (rejections) => d.executeScript("window.__tandemixTest.rejections = arguments[0];", rejections),
    restore: () => d.executeScript("delete window.__tandemixTest.rejections;"),
    frames: () => d.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));"),
  };
}

// The page's controls in view (inputs, selects, buttons of the screen and
// the header, but a long list's rows, which may pass under a notice) that
// a notice lies over at any of five points of their part in view: name →
// what lies there.
const COVERED = `
  const out = {};
  const view = document.querySelector(".page")?.getBoundingClientRect() ?? { top: 0, bottom: innerHeight };
  for (const el of document.querySelectorAll(".page input, .page select, .page button, .header button")) {
    if (el.closest(".data-table tbody, .plain-list, .server-list, .catalogue-grid")) continue;
    const r = el.getBoundingClientRect();
    const from = Math.max(r.top, view.top, 0), to = Math.min(r.bottom, view.bottom, innerHeight);
    if (r.width < 2 || to - from < 4) continue;
    const xs = [r.left + 3, r.left + r.width / 2, r.right - 3], ys = [from + 2, (from + to) / 2, to - 2];
    for (const [x, y] of [[xs[1], ys[1]], [xs[0], ys[0]], [xs[2], ys[0]], [xs[0], ys[2]], [xs[2], ys[2]]]) {
      const top = document.elementFromPoint(x, y);
      if (top?.closest(".toasts")) {
        out[(el.getAttribute("aria-label") || el.id || el.innerText.trim() || el.tagName).slice(0, 40)] = top.outerHTML.slice(0, 80);
        break;
      }
    }
  }
  return out;`;

// What of the notices a user can reach: each shown toast's Dismiss and
// Details, and the folded count, each taking a click at its middle.
const REACH = `
  const out = { reachable: [], blocked: [] };
  const stack = document.querySelector(".toasts");
  if (!stack) return out;
  for (const b of stack.querySelectorAll(".toast-fold:not([hidden]), .toast:not([hidden]) button, .toast:not([hidden]) summary")) {
    const s = b.getBoundingClientRect();
    const top = document.elementFromPoint(s.left + s.width / 2, s.top + s.height / 2);
    (b.contains(top) ? out.reachable : out.blocked).push(b.getAttribute("aria-label") || b.innerText.trim());
  }
  return out;`;

// Whether the newest notice's middle answers to elementFromPoint.
const NEWEST_IN_SIGHT = `
  const toasts = document.querySelectorAll(".toasts .toast");
  const newest = toasts[toasts.length - 1];
  if (!newest) return "no notice";
  const r = newest.getBoundingClientRect();
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return newest.contains(top) ? "in sight" : "hidden under " + (top?.outerHTML ?? "nothing").slice(0, 80);`;

describe("notices where there is little room", () => {
  let fakes;
  let app;
  let folder;
  beforeEach(async () => {
    await settlePage(app);
    await app?.driver.executeScript("delete window.__tandemixTest.rejections;").catch(() => {});
    await app?.driver.executeScript("document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click())").catch(() => {});
  });

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    folder = path.join(app.home, "Documents");
    mkdirSync(folder, { recursive: true });
    await useAtHelpDesk(app, page(app), "Noor", "noor@example.test");
  });

  after(async () => {
    await stopAll(app, fakes);
  });

  const dismissAll = async (app) => {
    await app.driver.executeScript("document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click())");
    await page(app).waitGone(".toast");
  };

  // `n` failure notices held with their Details open, each a failed model
  // choice on Settings with its own native text.
  async function holdFailures(app, n, from = 0) {
    const h = page(app);
    const d = app.driver;
    for (let i = from; i < from + n; i++) {
      const before = await d.executeScript("return document.querySelectorAll('.toast').length");
      await h.failNext({ set_active_model: `Failed to save the model: Connection reset by peer (${i + 1})` });
      await d.executeScript(`document.getElementById("default-model").dispatchEvent(new Event("change", { bubbles: true }));`);
      await waitFor(`notice ${i + 1}`, async () => (await d.executeScript("return document.querySelectorAll('.toast').length")) > before);
      await h.restore();
      // Its Details opened (from the page: it may stand folded already).
      await h.frames();
      await d.executeScript("document.querySelector('.toasts .toast:last-child summary').click()");
      await waitFor("its native text", async () => (await d.executeScript("return document.querySelector('.toasts .toast:last-child').innerText")).includes(`(${i + 1})`));
    }
    await h.frames();
    await h.frames();
  }

  const openSettings = async (app) => {
    const h = page(app);
    await h.click("Settings");
    await h.find("#default-model");
  };

  it("Settings at 800×600 with 1, 2 and 4 held failure notices, at its top and scrolled: no control under a notice, the notices in reach, the newest in sight", async () => {
    const h = page(app);
    const d = app.driver;
    await h.setSize(800, 600);
    try {
      for (const n of [1, 2, 4]) {
        await dismissAll(app);
        await openSettings(app);
        await d.executeScript("document.querySelector('.page').scrollTop = 0");
        await holdFailures(app, n);
        for (const where of ["top", "middle", "bottom"]) {
          await d.executeScript(
            `const p = document.querySelector('.page');
             p.scrollTop = arguments[0] === "top" ? 0 : arguments[0] === "middle" ? (p.scrollHeight - p.clientHeight) / 2 : p.scrollHeight;`,
            where,
          );
          await h.frames();
          await h.frames();
          const when = `${n} notice(s), scrolled to the ${where}`;
          assert.deepEqual(await d.executeScript(COVERED), {}, `${when}: controls under a notice`);
          const reach = await d.executeScript(REACH);
          assert.deepEqual(reach.blocked, [], `${when}: notices' buttons out of reach`);
          assert.ok(reach.reachable.length > 0, `${when}: the notices reachable`);
          const count = await d.executeScript("return document.querySelector('.toast-fold:not([hidden])')?.innerText ?? null");
          if (count === null) assert.equal(await d.executeScript(NEWEST_IN_SIGHT), "in sight", when);
          if (where === "top" && n > 1) console.log(`screenshot: ${await app.screenshot(`notices-settings-${n}-held-800x600`)}`);
        }
      }
    } finally {
      await dismissAll(app);
      await h.setSize(1200, 800);
    }
  });

  it("the folded count opens the notices as a popup by Enter and by a click, Esc closes it and focus returns to the count", async () => {
    const h = page(app);
    const d = app.driver;
    await h.setSize(800, 600);
    try {
      await openSettings(app);
      await holdFailures(app, 4);
      const fold = await waitFor("the folded count", async () => d.executeScript("return document.querySelector('.toast-fold:not([hidden])')"));
      const label = await fold.getText();
      assert.match(label, /^\d+ notices?$/);
      console.log(`screenshot: ${await app.screenshot("notices-folded-800x600")}`);
      // By the keyboard.
      await d.executeScript("arguments[0].focus()", fold);
      await d.actions().sendKeys(Key.ENTER).perform();
      await h.find(".toasts.open");
      await h.frames();
      assert.equal(await d.executeScript("return document.querySelectorAll('.toasts.open .toast:not([hidden])').length"), 4, "every notice in the popup");
      assert.equal(await d.executeScript(NEWEST_IN_SIGHT), "in sight", "the popup shows its newest end");
      console.log(`screenshot: ${await app.screenshot("notices-popup-800x600")}`);
      await d.actions().sendKeys(Key.ESCAPE).perform();
      await h.waitGone(".toasts.open");
      assert.equal(await d.executeScript("return document.activeElement?.classList.contains('toast-fold')"), true, "focus back on the count");
      // By a click.
      await (await d.findElement({ css: ".toast-fold" })).click();
      await h.find(".toasts.open");
      await d.actions().sendKeys(Key.ESCAPE).perform();
      await h.waitGone(".toasts.open");
      assert.deepEqual(await d.executeScript(COVERED), {}, "closed again: no control under a notice");
    } finally {
      await dismissAll(app);
      await h.setSize(1200, 800);
    }
  });

  it("the newest notice is in sight: Clear All Tokens beside three held notices, at 1200×800 and 800×600", async () => {
    const h = page(app);
    const d = app.driver;
    try {
      for (const [w, hgt] of [[1200, 800], [800, 600]]) {
        await h.setSize(w, hgt);
        await dismissAll(app);
        await openSettings(app);
        await holdFailures(app, 3);
        const button = await h.button("Clear All Tokens");
        await d.executeScript("arguments[0].scrollIntoView({ block: 'center' })", button);
        await h.frames();
        await button.click();
        await waitFor("the answer", async () => (await d.executeScript("return document.querySelectorAll('.toast').length")) === 4);
        await h.frames();
        await h.frames();
        assert.equal(await d.executeScript(NEWEST_IN_SIGHT), "in sight", `${w}×${hgt}: the answer`);
        assert.deepEqual(await d.executeScript(COVERED), {}, `${w}×${hgt}: controls under a notice`);
        console.log(`screenshot: ${await app.screenshot(`notices-clear-tokens-${w}x${hgt}`)}`);
      }
    } finally {
      await dismissAll(app);
      await h.setSize(1200, 800);
    }
  });

  it("the newest notice is in sight: two on Settings at its top at 800×600, and Resources with 4 held notices and 3 new failures", async () => {
    const h = page(app);
    const d = app.driver;
    await h.setSize(800, 600);
    try {
      await dismissAll(app);
      await openSettings(app);
      await d.executeScript("document.querySelector('.page').scrollTop = 0");
      await holdFailures(app, 2);
      // No free place at the page's top holds a notice with its Details
      // open: both fold, and the count opens on the newest.
      assert.deepEqual(await d.executeScript(COVERED), {}, "Settings: controls under a notice");
      if ((await d.executeScript(NEWEST_IN_SIGHT)) !== "in sight") {
        await (await d.findElement({ css: ".toast-fold:not([hidden])" })).click();
        await h.find(".toasts.open");
        await h.frames();
        assert.equal(await d.executeScript(NEWEST_IN_SIGHT), "in sight", "Settings, two notices: the popup's newest end");
        await d.actions().sendKeys(Key.ESCAPE).perform();
        await h.waitGone(".toasts.open");
      }

      const file = path.join(folder, "notice-under.txt");
      writeFileSync(file, "Under notices.\n");
      assert.equal((await app.invoke("add_or_get_resource", { filePath: file })).ok, true);
      await h.click("Resources");
      await h.waitText(".page", "notice-under.txt");
      await h.frames();
      // Three more failures, opening the file outside.
      for (let i = 0; i < 3; i++) {
        const before = await d.executeScript("return document.querySelectorAll('.toast').length");
        await h.failNext({ open_file_external: `Failed to open the file: Connection reset by peer [${i}]` });
        await d.executeScript("document.querySelector(\".page tbody tr button[aria-label^='Open ']\").click();");
        await waitFor(`failure ${i + 1}`, async () => (await d.executeScript("return document.querySelectorAll('.toast').length")) !== before);
        await h.restore();
      }
      await waitFor("the last failure", async () => (await d.executeScript("return document.querySelector('.toasts .toast:last-child')?.innerText ?? ''")).includes(NETWORK));
      await h.frames();
      await h.frames();
      assert.equal(await d.executeScript(NEWEST_IN_SIGHT), "in sight", "Resources, the newest of the failures");
      assert.deepEqual(await d.executeScript(COVERED), {}, "Resources: controls under a notice");
    } finally {
      await dismissAll(app);
      await h.setSize(1200, 800);
    }
  });

  it("a held notice stays put while Settings scrolls under real wheel steps, moving only the shortest way when a control would come under it", async () => {
    const h = page(app);
    const d = app.driver;
    await h.setSize(800, 600);
    try {
      await dismissAll(app);
      await openSettings(app);
      await d.executeScript("document.querySelector('.page').scrollTop = 0");
      await holdFailures(app, 1);
      const [main] = await windowsNamed("Quillmar Tandemix", { visible: true });
      const { stdout } = await run("xdotool", ["getwindowgeometry", main]);
      const [, wx, wy] = /Position: (\d+),(\d+)/.exec(stdout).map(Number);
      // Over the page's left part, away from the notice's own edge.
      const at = await d.executeScript("const r = document.querySelector('.page').getBoundingClientRect(); return [Math.round(r.left + 40), Math.round(r.top + r.height / 2)];");
      await run("xdotool", ["mousemove", String(wx + at[0]), String(wy + at[1])]);
      // The edge the stack keeps to (its right or left side, by where its
      // box touches the layer) and its top: a stack that folds or unfolds
      // in place changes its width, not its place.
      const where = () =>
        d.executeScript(`const r = document.querySelector('.toasts').getBoundingClientRect();
                         const l = document.querySelector('.toast-layer').getBoundingClientRect();
                         const right = Math.abs(r.right - l.right) < 2;
                         return [right ? "right" : "left", Math.round(right ? r.right : r.left), Math.round(r.top)];`);
      const places = [await where()];
      const coveredSteps = [];
      for (const button of [...Array(14).fill("5"), ...Array(6).fill("4")]) {
        const before = await d.executeScript("return document.querySelector('.page').scrollTop");
        await run("xdotool", ["click", button]);
        await waitFor("the page to scroll", async () => (await d.executeScript("return document.querySelector('.page').scrollTop")) !== before, { timeout: 3000 }).catch(() => {});
        await h.frames();
        await h.frames();
        const covered = await d.executeScript(COVERED);
        if (Object.keys(covered).length) coveredSteps.push(covered);
        places.push(await where());
      }
      const jumps = places.slice(1).map(([, x, y], i) => Math.hypot(x - places[i][1], y - places[i][2]));
      const moves = jumps.filter((j) => j > 0.5).length;
      const largest = Math.max(...jumps);
      const sides = new Set(places.map(([side]) => side)).size;
      console.log(`notice while scrolling: ${new Set(places.map((p) => p.join(","))).size} positions, ${moves} moves, largest jump ${largest.toFixed(0)} px, ${sides} column(s), ${coveredSteps.length} step(s) with a control under it`);
      assert.deepEqual(coveredSteps, [], "a control under the notice while scrolling");
      assert.equal(sides, 1, "it never crossed from one side to the other");
      // Pushed along its edge by the rows that come, a step at a time;
      // never thrown across the page.
      assert.ok(largest < 200, `largest jump: ${largest}`);
    } finally {
      await dismissAll(app);
      await h.setSize(1200, 800);
    }
  });

  it("Dismiss by Enter and by a click, in the popup and on a standing notice, hands focus on; never to the body", async () => {
    const h = page(app);
    const d = app.driver;
    await h.setSize(800, 600);
    try {
      await dismissAll(app);
      await openSettings(app);
      await d.executeScript("document.querySelector('.page').scrollTop = 0");
      await holdFailures(app, 4);
      const fold = await waitFor("the folded count", async () => d.executeScript("return document.querySelector('.toast-fold:not([hidden])')"));
      await d.executeScript("arguments[0].focus()", fold);
      await d.actions().sendKeys(Key.ENTER).perform();
      await h.find(".toasts.open");
      // The newest notice's Dismiss, by Enter: the one before it takes focus.
      await d.executeScript("document.querySelector('.toasts.open .toast:last-child button[aria-label=Dismiss]').focus()");
      await d.actions().sendKeys(Key.ENTER).perform();
      await waitFor("three notices", async () => (await d.executeScript("return document.querySelectorAll('.toast').length")) === 3);
      await h.frames();
      assert.equal(await d.executeScript(FOCUSED), "Dismiss of 3", "after Enter on Dismiss in the popup");
      // The oldest one's, by a click: the one after it.
      const oldest = await d.findElement({ css: ".toasts .toast:first-of-type button[aria-label=Dismiss]" });
      await d.executeScript("arguments[0].focus()", oldest);
      await oldest.click();
      await waitFor("two notices", async () => (await d.executeScript("return document.querySelectorAll('.toast').length")) === 2);
      await h.frames();
      assert.match(await d.executeScript(FOCUSED), /^(Dismiss of \d|the count)$/, "after a click on Dismiss in the popup");
      await dismissAll(app);

      // A standing notice alone (at a size where it stands): focus goes
      // back to the control that had it.
      await h.setSize(1400, 1000);
      await holdFailures(app, 1);
      await d.executeScript("document.getElementById('default-model').focus()");
      await d.executeScript("document.querySelector('.toast button[aria-label=Dismiss]').focus()");
      await d.actions().sendKeys(Key.ENTER).perform();
      await h.waitGone(".toast");
      assert.equal(await d.executeScript(FOCUSED), "default-model", "after Enter on the last notice's Dismiss");
    } finally {
      await dismissAll(app);
      await h.setSize(1200, 800);
    }
  });

  it("an open popup holds its notices past their time; a count that goes as the window grows hands focus to the newest notice", async () => {
    const h = page(app);
    const d = app.driver;
    await h.setSize(800, 600);
    try {
      await dismissAll(app);
      await openSettings(app);
      await d.executeScript("document.querySelector('.page').scrollTop = 0");
      await holdFailures(app, 2);
      // One more that is not held: it would go after 6 s.
      await h.failNext({ set_active_model: "Failed to save the model: Connection reset by peer (free)" });
      await d.executeScript(`document.getElementById("default-model").dispatchEvent(new Event("change", { bubbles: true }));`);
      await waitFor("the third notice", async () => (await d.executeScript("return document.querySelectorAll('.toast').length")) === 3);
      await h.restore();
      const fold = await waitFor("the folded count", async () => d.executeScript("return document.querySelector('.toast-fold:not([hidden])')"));
      await d.executeScript("arguments[0].focus()", fold);
      await d.actions().sendKeys(Key.ENTER).perform();
      await h.find(".toasts.open");
      // Past the notices' time (6 s): the reader's popup stays as it was.
      await sleep(7000);
      assert.equal(await d.executeScript("return document.querySelectorAll('.toasts.open .toast').length"), 3, "the popup's notices after 7 s");
      assert.equal(await d.executeScript(FOCUSED), "the count");
      await d.actions().sendKeys(Key.ESCAPE).perform();
      await h.waitGone(".toasts.open");
      // Closed, the free one goes in its time.
      await waitFor("the free notice to go", async () => (await d.executeScript("return document.querySelectorAll('.toast').length")) === 2, { timeout: 10000 });
      await h.frames();
      assert.notEqual(await d.executeScript(FOCUSED), "body", "when the notice went");

      // Four held over Resources (its rows pass under notices), folded at
      // 800×600; the window grows: the count goes, and focus on it goes to
      // the newest notice.
      await dismissAll(app);
      await holdFailures(app, 4);
      await h.click("Resources");
      await h.find(".page .data-table");
      const count = await waitFor("the folded count", async () => d.executeScript("return document.querySelector('.toast-fold:not([hidden])')"));
      await d.executeScript("arguments[0].focus()", count);
      await h.setSize(1400, 1000);
      await waitFor("the count to go", async () => d.executeScript("return !document.querySelector('.toast-fold:not([hidden])')"));
      await h.frames();
      assert.equal(await d.executeScript(FOCUSED), "Dismiss of 4", "after the count went");
    } finally {
      await dismissAll(app);
      await h.setSize(1200, 800);
    }
  });

  it("the popup closes on a click outside it; Esc while typing in a field elsewhere closes it and loses no key", async () => {
    const h = page(app);
    const d = app.driver;
    await h.setSize(800, 600);
    try {
      await dismissAll(app);
      await openSettings(app);
      await d.executeScript("document.querySelector('.page').scrollTop = 0");
      await holdFailures(app, 4);
      const openPopup = async () => {
        await (await d.findElement({ css: ".toast-fold:not([hidden])" })).click();
        await h.find(".toasts.open");
      };
      await openPopup();
      // A key field the popup lies beside: a click there closes it.
      // A key field the popup covers in part: a click on its free part.
      const field = await d.executeScript(`return [...document.querySelectorAll(".page input.input")].find((f) => {
        const r = f.getBoundingClientRect();
        return r.height > 0 && document.elementFromPoint(r.left + 12, r.top + r.height / 2) === f;
      })`);
      assert.ok(field, "a key field beside the popup");
      const width = await d.executeScript("return arguments[0].getBoundingClientRect().width", field);
      await d.actions().move({ origin: field, x: Math.round(12 - width / 2), y: 0 }).click().perform();
      await h.waitGone(".toasts.open");
      assert.equal(await d.executeScript("return document.activeElement === arguments[0]", field), true, "focus in the field clicked");
      console.log(`screenshot: ${await app.screenshot("notices-popup-click-outside-800x600")}`);
      assert.deepEqual(await d.executeScript(COVERED), {}, "closed: no control under a notice");

      await openPopup();
      await d.executeScript("arguments[0].focus(); arguments[0].value = '';", field);
      await d.actions().sendKeys("ab").perform();
      await d.actions().sendKeys(Key.ESCAPE).perform();
      await h.waitGone(".toasts.open");
      await d.actions().sendKeys("cd").perform();
      assert.deepEqual(await d.executeScript("return [document.activeElement === arguments[0], arguments[0].value]", field), [true, "abcd"]);
      await d.executeScript("arguments[0].value = ''; arguments[0].dispatchEvent(new Event('input', { bubbles: true }))", field);
    } finally {
      await dismissAll(app);
      await h.setSize(1200, 800);
    }
  });

  it("notices that already stood: the newest stands on Settings at 1400×1000 with 4 and 7 held, and in Desk settings with the dialog's title", async () => {
    const h = page(app);
    const d = app.driver;
    // The dialog's title and the newest notice, each answering at its middle.
    const IN_DIALOG = `
      const sight = (el) => { const r = el.getBoundingClientRect(); return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); };
      const toasts = document.querySelectorAll("[role=dialog] .toast");
      return { title: sight(document.querySelector("[role=dialog] h2")), newest: toasts.length ? sight(toasts[toasts.length - 1]) : null };`;
    const openDeskSettings = async () => {
      await (await h.find("nav[aria-label=Desks] button.row-btn[title='Help Desk']")).click();
      await h.click("Actions for Help Desk");
      await h.click("Desk settings");
      await h.find("[role=dialog] #desk-name");
      await h.frames();
      await h.frames();
    };
    try {
      for (const [n, w, hgt] of [[4, 1400, 1000], [7, 1400, 1000], [1, 800, 600], [2, 800, 600]]) {
        await h.setSize(w, hgt);
        await dismissAll(app);
        await openSettings(app);
        await d.executeScript("document.querySelector('.page').scrollTop = 0");
        await holdFailures(app, n);
        const when = `${n} held at ${w}×${hgt}`;
        if (w === 1400) {
          // As they came, and once they stood: over another screen and back.
          for (const where of ["as they came", "back from Resources"]) {
            if (where !== "as they came") {
              await h.click("Resources");
              await h.waitView("app");
              await h.frames();
              await openSettings(app);
              await d.executeScript("document.querySelector('.page').scrollTop = 0");
              await h.frames();
              await h.frames();
            }
            assert.equal(await d.executeScript(NEWEST_IN_SIGHT), "in sight", `${when}, ${where}: the newest notice`);
            assert.deepEqual(await d.executeScript(COVERED), {}, `${when}, ${where}: controls under a notice`);
          }
          if (n === 4) console.log(`screenshot: ${await app.screenshot("notices-settings-4-held-1400x1000")}`);
        }
        await openDeskSettings();
        assert.deepEqual(await d.executeScript(IN_DIALOG), { title: true, newest: true }, `${when}: Desk settings`);
        if (n === 2) console.log(`screenshot: ${await app.screenshot("notices-desk-settings-2-held-800x600")}`);
        await d.actions().sendKeys(Key.ESCAPE).perform();
        await h.waitGone("[role=dialog]");
      }
    } finally {
      await dismissAll(app);
      await h.setSize(1200, 800);
    }
  });

  it("a held notice keeps its Details open from Settings to the chat and back", async () => {
    const h = page(app);
    const d = app.driver;
    try {
      await dismissAll(app);
      await openSettings(app);
      await holdFailures(app, 1);
      const open = () => d.executeScript("return document.querySelector('.toast details')?.open ?? null");
      assert.equal(await open(), true);
      await h.click("New chat");
      await h.waitView("app");
      await h.frames();
      assert.equal(await open(), true, "in the chat");
      await openSettings(app);
      await h.frames();
      assert.equal(await open(), true, "back on Settings");
    } finally {
      await dismissAll(app);
    }
  });

  it("at 800×600 a long desk name keeps its words and the tool chip its count", async () => {
    const h = page(app);
    const d = app.driver;
    const desk = (await app.invoke("get_desks", {})).value.find((x) => x.name === "Help Desk");
    const long = "Quarterly research planning desk";
    const rename = (name) =>
      app.invoke("update_desk", { deskId: desk.id, name, category: desk.category, description: desk.description ?? "", systemPrompt: desk.systemPrompt ?? "" });
    await h.setSize(800, 600);
    try {
      assert.equal((await rename(long)).ok, true);
      await d.navigate().refresh();
      await h.waitView("app");
      await h.waitText(".header h1", long);
      await h.frames();
      const header = await d.executeScript(`const t = document.querySelector(".header h1"), c = document.querySelector(".header .chip");
                                            return { title: t.innerText, cut: t.scrollWidth > t.clientWidth, chip: /\\d/.test(c.innerText) };`);
      assert.deepEqual(header, { title: long, cut: false, chip: true });
      console.log(`screenshot: ${await app.screenshot("notices-long-desk-name-800x600")}`);
    } finally {
      await rename("Help Desk");
      await d.navigate().refresh();
      await h.waitView("app");
      await h.setSize(1200, 800);
    }
  });

  it("at 800×600 the title keeps its words and the tool chip gives way: 11 connected · 3 failed · 1 stopped", async () => {
    const h = page(app);
    const d = app.driver;
    await h.setSize(800, 600);
    try {
      await h.click("Tool servers");
      await h.waitText(".header h1", "Tool servers");
      // The states of 15 servers as the native side tells them (11
      // connected, 3 failed, 1 stopped), through the page's own events.
      const desks = (await app.invoke("get_desks", {})).value.map((x) => x.id);
      await d.executeScript(
        `for (const desk of arguments[0]) for (let i = 0; i < 15; i++) {
           const failed = i >= 11;
           window.__TANDEMIX_BRIDGE__.deliver("mcp_status_changed", JSON.stringify({
             desk_id: desk, server_id: String(9000 + i), server_name: "Server " + i,
             status: failed ? "Error" : "Connected", tools: failed ? null : [], resources: null, prompts: null,
             error: failed ? "Could not reach Server " + i + ". Check its address and your connection." : null,
             failure: failed
               ? { vendor: null, step: i === 14 ? "other" : "request", statusCode: null, unreachable: i !== 14,
                   reason: i === 14 ? "stopped" : null, exitStatus: i === 14 ? 1 : null, signal: null }
               : null,
           }));
         }`,
        desks,
      );
      await h.waitText(".header .chip", "11 connected · 3 failed · 1 stopped");
      await h.frames();
      const fits = await d.executeScript(`const t = document.querySelector(".header h1");
                                          return { title: t.innerText, cut: t.scrollWidth > t.clientWidth };`);
      assert.deepEqual(fits, { title: "Tool servers", cut: false }, "the title keeps its words");
      console.log(`screenshot: ${await app.screenshot("notices-header-800x600")}`);
    } finally {
      await h.setSize(1200, 800);
    }
  });
});
