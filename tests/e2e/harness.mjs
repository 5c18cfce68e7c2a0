// Starts the real application through WebKitWebDriver and hands out a
// selenium session on its "main" window. The caller runs under a display
// (Xvfb) and a private D-Bus session bus (dbus-run-session); scripts/test
// and run.sh arrange both.
//
// The application's log (its standard error, passed through the driver) is
// collected so tests can check the native side's start-up order.
//
// Also here: what the suites share to drive the page (pageOf), to launch the
// application against the loopback fakes (startWithFakes, startApp, stopAll)
// and to get a user into the main layout (sign-in and onboarding steps).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Builder, By, Key, until, WebElement } from "selenium-webdriver";
import { Actions } from "selenium-webdriver/lib/input.js";
import { Fakes, GOOD_KEY } from "./fakes.mjs";

export const APP = process.env.TANDEMIX_APP;
export const ARTIFACTS = process.env.TANDEMIX_E2E_ARTIFACTS ?? path.join(tmpdir(), "tandemix-e2e");
const DRIVER = process.env.WEBKIT_WEBDRIVER ?? "WebKitWebDriver";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Every process as pid → { parent, name } (from /proc).
function processTable() {
  const table = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // The command name is in parentheses; the fields after it follow.
      const close = stat.lastIndexOf(")");
      table.set(Number(entry), {
        name: stat.slice(stat.indexOf("(") + 1, close),
        parent: Number(stat.slice(close + 2).split(" ")[1]),
      });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

// Processes whose parent is `pid`.
function childrenOf(pid) {
  const out = [];
  for (const [child, { parent }] of processTable()) if (parent === pid) out.push(child);
  return out;
}

// Descendants of `root` (inclusive) as [pid, command name] pairs.
export function descendants(root) {
  const table = processTable();
  const wanted = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, { parent }] of table) {
      if (wanted.has(parent) && !wanted.has(pid)) {
        wanted.add(pid);
        grew = true;
      }
    }
  }
  return [...wanted].filter((pid) => table.has(pid)).map((pid) => [pid, table.get(pid).name]);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function waitFor(what, check, { timeout = 15000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// A WebKitWebDriver on a port of its own and a session through it;
// `browserOptions` either name the binary to launch or the automation
// address of one already running. `collect`, if given, takes the driver's
// output (the launched application's log passes through it).
export async function startDriver(env, browserOptions, collect) {
  const port = await freePort();
  const driverProcess = spawn(DRIVER, [`--port=${port}`], {
    env,
    stdio: collect ? ["ignore", "pipe", "pipe"] : "ignore",
  });
  if (collect) {
    driverProcess.stdout.on("data", collect);
    driverProcess.stderr.on("data", collect);
  }
  await waitFor("the driver to listen", () => fetch(`http://127.0.0.1:${port}/status`).then((r) => r.ok));
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "Quillmar Tandemix", "webkitgtk:browserOptions": browserOptions })
    .build();
  return { driver, driverProcess };
}

// A fresh folder under the temporary folder, removed when this test process
// ends (an application's data folder holds an npm cache of tens of MB).
const scratch = [];
process.on("exit", () => {
  for (const folder of scratch) rmSync(folder, { recursive: true, force: true });
});
export function scratchDir(prefix) {
  const folder = mkdtempSync(path.join(tmpdir(), `tandemix-e2e-${prefix}-`));
  scratch.push(folder);
  return folder;
}

export class AppSession {
  // `home`: reuse a data folder (a reopened application); `env`: extra
  // variables, e.g. TANDEMIX_TEST_ORIGIN for the loopback fakes (honoured by
  // test builds only) or GTK_THEME for the dark theme; `args`: further
  // command-line arguments of the application, as the system passes a link
  // that started it.
  constructor({ home, env = {}, args = [] } = {}) {
    this.args = args;
    this.log = [];
    this.driverProcess = null;
    this.driver = null;
    this.home = home ?? scratchDir("home");
    this.env = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, "data"),
      XDG_CONFIG_HOME: path.join(this.home, "config"),
      XDG_CACHE_HOME: path.join(this.home, "cache"),
      TANDEMIX_LOG: "info,quillmar_tandemix::platform=debug",
      ...env,
    };
    mkdirSync(this.env.XDG_DATA_HOME, { recursive: true });
  }

  async start() {
    if (!APP) throw new Error("TANDEMIX_APP must name the quillmar-tandemix executable");
    const collect = (chunk) => {
      for (const line of chunk.toString("utf8").split("\n")) if (line.trim()) this.log.push(line);
    };
    ({ driver: this.driver, driverProcess: this.driverProcess } = await startDriver(
      this.env,
      { binary: APP, args: ["--automation", ...this.args] },
      collect,
    ));
    return this;
  }

  async stop() {
    // Where focus fell after the suite's last step, told once the
    // application is gone.
    const fell = this.driver ? await fellToBody(this.driver, true) : [];
    // The application the driver started: it must be gone before this data
    // folder is used again, or a new launch would only hand its arguments to
    // it. The driver ends it after the session, unless it is stopped first.
    const launched = this.driverProcess?.pid ? childrenOf(this.driverProcess.pid) : [];
    try {
      await this.driver?.quit();
    } catch {
      // the application may already be gone
    }
    const gone = (ms) => waitFor("the application to end", () => launched.every((pid) => !alive(pid)), { timeout: ms }).then(() => true, () => false);
    if (!(await gone(5000))) {
      for (const pid of launched) if (alive(pid)) process.kill(pid, "SIGTERM");
      if (!(await gone(5000))) for (const pid of launched) if (alive(pid)) process.kill(pid, "SIGKILL");
    }
    this.driverProcess?.kill("SIGTERM");
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(path.join(ARTIFACTS, "app.log"), this.log.join("\n") + "\n");
    reportBodyFocus(fell, "after the suite's last step");
  }

  // Lines of the application's log containing `fragment`.
  lines(fragment) {
    return this.log.filter((line) => line.includes(fragment));
  }

  indexOf(fragment, from = 0) {
    for (let i = from; i < this.log.length; i++) if (this.log[i].includes(fragment)) return i;
    return -1;
  }

  // One bridge call from the page, as the page's invoke() makes it.
  async invoke(cmd, args = {}) {
    const reply = await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.tandemix.postMessage({cmd: arguments[0], args: arguments[1]})
         .then((r) => done(typeof r === "string" ? r : JSON.stringify(r)), (e) => done(JSON.stringify({transport: String(e)})));`,
      cmd,
      args,
    );
    return JSON.parse(reply);
  }

  // A further launch of the application, as the system starts it for a link.
  launchAgain(...args) {
    const result = spawnSync(APP, args, { env: this.env, encoding: "utf8", timeout: 30000 });
    return { status: result.status, output: (result.stdout ?? "") + (result.stderr ?? "") };
  }

  // Names of the events the page received (the automation hook).
  async pageEvents() {
    return this.driver.executeScript("return (window.__tandemixTest?.events ?? []).slice();");
  }

  // Saves a screenshot of the window under ARTIFACTS and answers its path.
  async screenshot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${name}.png`);
    // The shot is of what was last painted, which on a busy machine can be
    // seconds behind the page the test just checked: after two frames the
    // page as it stands has been painted. A page that paints no frame (a
    // hidden window) is shot as it is after 5 s.
    await this.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      setTimeout(done, 5000);
      requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
    writeFileSync(file, Buffer.from(await this.driver.takeScreenshot(), "base64"));
    return file;
  }
}

// ----- focus never falls to the page's body -----
// After every step that can move focus (a click or keys sent to an
// element, a performed action sequence), the page tells where focus fell
// since the step before: a watcher in it notes each time focus left a
// control and the body took it (a button disabled or removed under it, a
// popup that closed without handing it on, an answer that came while the
// test waited). A step that loads the page starts the watcher afresh. A
// suite whose step means to leave focus on the body says why:
// withBodyFocus(reason, step). TANDEMIX_E2E_BODY_FOCUS=log only logs what
// it finds (to list the steps of a whole run at once).
const WATCH = `
  let w = window.__bodyFocus;
  if (!w) {
    w = window.__bodyFocus = { fell: [], last: null, queued: false };
    const name = (e) => (e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + " " +
      JSON.stringify((e.getAttribute("aria-label") || e.innerText || e.value || "").trim().slice(0, 40)));
    w.check = () => {
      w.queued = false;
      const a = document.activeElement;
      if (a && a !== document.body && a !== document.documentElement) {
        w.last = a;
        return;
      }
      if (w.last) w.fell.push(name(w.last));
      w.last = null;
    };
    // Two frames after the change: WebKit moves focus off a control that
    // was hidden or disabled when it next lays out the page, and the page
    // places focus from its effects, which run after a frame.
    const later = () => {
      if (w.queued) return;
      w.queued = true;
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(w.check, 0)));
    };
    document.addEventListener("focusin", (e) => { w.last = e.target; }, true);
    document.addEventListener("focusout", later, true);
    new MutationObserver(later).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "hidden"] });
    w.check();
  }`;
// Installs the watcher where it is missing and answers where focus fell
// since it was last asked, after `settle` (two frames) when given. A fall
// the page has mended since (focus on a control again) is none; one the
// page means to mend (a control still to take focus once it shows) is told
// when it is not.
const COLLECT = `
  const done = arguments[arguments.length - 1];
  ${WATCH}
  const onControl = () => { const a = document.activeElement; return !!a && a !== document.body && a !== document.documentElement; };
  const answer = () => {
    w.check();
    if (onControl()) w.fell.length = 0;
    done(window.__tandemixTest?.focusPending ? [] : w.fell.splice(0));
  };
  if (!arguments[0]) return answer();
  // Settled: two frames on, and when focus is on the body, until a control
  // takes it (a view that shows after the step places it from its
  // effects, once what it loads answered), 15 s at most: a busy machine
  // may take seconds to answer and lay the view out, and a native dialog
  // the test answers holds the window's focus meanwhile.
  let answered = false;
  const once = () => { if (!answered) { answered = true; answer(); } };
  const settled = () => {
    w.check();
    if (onControl() || !w.fell.length) return once();
    document.addEventListener("focusin", () => setTimeout(once, 0), { once: true });
    setTimeout(once, 15000);
  };
  setTimeout(once, 16000);
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(settled, 0)));`;

let bodyFocusExcuse = null;
const logBodyFocus = process.env.TANDEMIX_E2E_BODY_FOCUS === "log";

async function fellToBody(driver, settle) {
  try {
    return await driver.executeAsyncScript(COLLECT, settle);
  } catch {
    // No page to ask (it is loading, or the window went).
    return [];
  }
}

function reportBodyFocus(fell, step) {
  if (!fell.length || bodyFocusExcuse !== null) return;
  const message = `focus fell to the page's body from ${fell.join(", ")} ${step}`;
  if (logBodyFocus) console.log(`body focus: ${message}`);
  else throw new assert.AssertionError({ message });
}

// Runs `step` (a function of the suite doing one or more steps) with the
// check off: `reason` says why focus may end on the body there.
export async function withBodyFocus(reason, driver, step) {
  assert.ok(reason, "a step that leaves focus on the body says why");
  const outer = bodyFocusExcuse;
  bodyFocusExcuse = reason;
  try {
    return await step();
  } finally {
    await fellToBody(driver, true);
    bodyFocusExcuse = outer;
  }
}

// For steps the suites take without the driver (xdotool's keys and
// clicks): the check, by hand.
export async function checkBodyFocus(driver, step) {
  reportBodyFocus(await fellToBody(driver, true), `after ${step}`);
}

const KEY_NAMES = new Map(Object.entries(Key).map(([name, code]) => [code, name]));
const keysOf = (keys) =>
  [...keys.map(String).join("")].map((c) => KEY_NAMES.get(c) ?? c).join("");

// Wraps a step of the driver: where focus fell before it (while the test
// waited) and by it.
function watched(describe, run) {
  return async function (...args) {
    const driver = this.getDriver?.() ?? this.executor_;
    const step = await describe.call(this, driver, ...args);
    reportBodyFocus(await fellToBody(driver, false), `before ${step} (while the test waited)`);
    const result = await run.apply(this, args);
    reportBodyFocus(await fellToBody(driver, true), `after ${step}`);
    return result;
  };
}
const elementName = async (driver, element) =>
  driver
    .executeScript(
      `const e = arguments[0];
       return e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + " " + JSON.stringify((e.getAttribute("aria-label") || e.innerText || "").trim().slice(0, 40));`,
      element,
    )
    .catch(() => "an element");
const click = WebElement.prototype.click;
WebElement.prototype.click = watched(async function (driver) {
  return `a click on ${await elementName(driver, this)}`;
}, click);
const sendKeys = WebElement.prototype.sendKeys;
WebElement.prototype.sendKeys = watched(async function (driver, ...keys) {
  return `keys ${JSON.stringify(keysOf(keys))} sent to ${await elementName(driver, this)}`;
}, sendKeys);
// Element Clear ends by taking focus off the element (WebDriver's own
// step, not the page's): where focus goes then is no fall.
const clear = WebElement.prototype.clear;
WebElement.prototype.clear = async function (...args) {
  return withBodyFocus("WebDriver's Element Clear unfocuses the element", this.getDriver(), () => clear.apply(this, args));
};
const perform = Actions.prototype.perform;
Actions.prototype.perform = watched(async function () {
  const parts = [];
  for (const [device, actions] of this.sequences_) {
    const json = device.toJSON();
    if (json.type === "key") parts.push(...actions.filter((a) => a.type === "keyDown").map((a) => KEY_NAMES.get(a.value) ?? a.value));
    else if (actions.some((a) => a.type === "pointerDown")) parts.push("a click");
  }
  return `the actions ${JSON.stringify(parts.join(" "))}`;
}, perform);

// What a test leaves open in the page (a dialog, a menu, the context
// drawer, a picker) is closed before the next test starts, so one failure
// stays one failure instead of a dialog in front of every later click: Esc
// first, as a user would, and a reload when something stays. The panels a
// test toggled (the context panel, the collapsed sidebar) close again, at
// the window's first size. Nothing else of the page changes.
const POPUPS = "[role=dialog], [role=menu], .context-panel.drawer, .popover";
const TOGGLED = "button[aria-label='Context panel'][aria-pressed=true], button[aria-label='Collapse sidebar'][aria-pressed=true]";

export async function settlePage(app) {
  const d = app?.driver;
  if (!d) return;
  reportBodyFocus(await fellToBody(d, true), "after the last step of the test before");
  const open = () => d.executeScript("return document.querySelectorAll(arguments[0]).length", POPUPS).catch(() => 0);
  // What closes here was left open by the test before; where focus goes
  // then is no step of a suite.
  await withBodyFocus("the harness closes what a test left open", d, async () => {
    for (let i = 0; i < 3 && (await open()) > 0; i++) await d.actions().sendKeys(Key.ESCAPE).perform();
    // The size the window had when the first test of the suite started.
    const size = await d.manage().window().getRect().catch(() => null);
    if (size && !app.firstSize) app.firstSize = size;
    else if (size && (size.width !== app.firstSize.width || size.height !== app.firstSize.height)) await pageOf(app).setSize(app.firstSize.width, app.firstSize.height);
    for (const button of await d.findElements(By.css(TOGGLED)).catch(() => [])) await button.click();
  });
  if ((await open()) === 0) return;
  const view = await d.executeScript("return document.getElementById('app-root')?.dataset.view");
  await d.navigate().refresh();
  await waitFor(`view ${view} after a reload`, async () => (await d.executeScript("return document.getElementById('app-root')?.dataset.view")) === view, {
    timeout: 30000,
  });
}

// ----- launching against the loopback fakes -----

// The application on a fresh data folder (or `home`), every outside address
// sent to `fakes`; `env` adds variables (GTK_THEME for the dark theme).
// `prepare(app)` runs after the data folder is made and before the launch.
export async function startApp(fakes, { home, env = {}, prepare } = {}) {
  const app = new AppSession({ home, env: { TANDEMIX_TEST_ORIGIN: fakes.origin, ...env } });
  await prepare?.(app);
  return app.start();
}

// Fresh fakes (`script(fakes)` adds a suite's answers) and the application
// started against them; the fakes are closed again when the launch fails.
export async function startWithFakes({ script, ...options } = {}) {
  const fakes = await new Fakes().start();
  try {
    script?.(fakes);
    return { fakes, app: await startApp(fakes, options) };
  } catch (error) {
    // The suite never sees these fakes: they close here, or the run would
    // wait on their socket.
    await fakes.stop();
    throw error;
  }
}

// Ends a suite's application before the servers it talks to.
export async function stopAll(app, ...servers) {
  await app?.stop();
  for (const server of servers) await server?.stop();
}

// ----- the page -----

// Helpers over the page of `app`'s window. `timeout`: how long a lookup
// waits; `enableTimeout`: how long a click waits for its button to become
// enabled (a connection test may hold it); `textTimeout`: how long waitText
// waits for a text to appear.
export function pageOf(app, { timeout = 15000, enableTimeout = timeout, textTimeout = 20000 } = {}) {
  const d = app.driver;
  const buttonXPath = (text, within) =>
    `${within}//button[normalize-space(.)=${JSON.stringify(text)} or @aria-label=${JSON.stringify(text)}]`;
  const h = {
    driver: d,
    async find(css, ms = timeout) {
      const element = await d.wait(until.elementLocated(By.css(css)), ms, `waiting for ${css}`);
      await d.wait(until.elementIsVisible(element), ms, `waiting for ${css} to show`);
      return element;
    },
    // The button with this text or label (under the XPath `within`), as
    // soon as it is in the page.
    button(text, { timeout: ms = timeout, within = "" } = {}) {
      return d.wait(until.elementLocated(By.xpath(buttonXPath(text, within))), ms, `waiting for button ${text}`);
    },
    // The same button once it shows and can be pressed.
    async usableButton(text, { timeout: ms = timeout, within = "" } = {}) {
      const element = await h.button(text, { timeout: ms, within });
      await d.wait(until.elementIsVisible(element), ms);
      await d.wait(until.elementIsEnabled(element), ms, `waiting for button ${text} to be enabled`);
      return element;
    },
    async click(text, { timeout: ms = enableTimeout, within = "" } = {}) {
      const element = await h.button(text, { within });
      await d.wait(until.elementIsVisible(element), timeout);
      await d.wait(until.elementIsEnabled(element), ms, `waiting for button ${text} to be enabled`);
      try {
        await element.click();
      } catch (error) {
        if (error?.name !== "ElementClickInterceptedError") throw error;
        // Name what lay over the button, so a failure says which element
        // took the click.
        const over = await d.executeScript(
          `const r = arguments[0].getBoundingClientRect();
           const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           return top ? top.outerHTML.slice(0, 300) : "nothing";`,
          element,
        );
        throw new Error(`the click on "${text}" was taken by ${over}`, { cause: error });
      }
    },
    enabled: async (text) => (await h.button(text)).isEnabled(),
    async type(css, value) {
      const element = await h.find(css);
      await element.clear();
      await element.sendKeys(value);
    },
    view: () => d.executeScript("return document.getElementById('app-root')?.dataset.view"),
    async waitView(view, ms = 30000) {
      await waitFor(`view ${view}`, async () => (await h.view()) === view, { timeout: ms });
    },
    text: (css) => d.executeScript("return document.querySelector(arguments[0])?.innerText ?? ''", css),
    // Text as written (innerText follows text-transform and skips unrendered items).
    content: (css) => d.executeScript("return document.querySelector(arguments[0])?.textContent ?? ''", css),
    // The text of `css` once it holds `fragment` ("body": the whole page).
    async waitText(css, fragment, ms = textTimeout) {
      return waitFor(`${css} to show ${fragment}`, async () => {
        const t = await h.text(css);
        return t.includes(fragment) ? t : null;
      }, { timeout: ms, interval: 50 });
    },
    async waitGone(css, ms = timeout) {
      await waitFor(`${css} to go`, async () => !(await d.executeScript("return !!document.querySelector(arguments[0])", css)), { timeout: ms });
    },
    // "New chat", until an empty conversation shows. A request to open a
    // conversation made within 300 ms of the end of the last one (the
    // start-up's own, say) is dropped on purpose, so a click that fell inside
    // that window is made again.
    async newChat() {
      await waitFor("an empty conversation", async () => {
        await h.click("New chat");
        try {
          await h.waitText(".transcript", "Start a conversation in", 1500);
          return true;
        } catch {
          return false;
        }
      }, { timeout: textTimeout });
    },
    async setSize(width, height) {
      await d.manage().window().setRect({ width, height });
      await waitFor(`a ${width}×${height} viewport`, async () => Math.abs((await d.executeScript("return window.innerWidth")) - width) <= 16);
      await sleep(150);
    },
    async send(message) {
      await h.type("#message-input", message);
      await h.click("Send");
    },
    // Two frames drawn after now: what the page just committed is laid out
    // and painted by then.
    frames: () => d.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));"),
  };
  return h;
}

// pageOf's helpers and the chat's: the transcript as the reader sees it,
// spinners, sideways scroll, the end of a turn, opening a conversation.
export function chatPage(app) {
  const d = app.driver;
  const h = {
    ...pageOf(app),
    // The transcript as the reader sees it: one entry per item.
    items: () =>
      d.executeScript(`
        return [...document.querySelectorAll('.transcript article')].map((a) => ({
          id: a.dataset.id, kind: a.className.replace('item item-', ''), status: a.dataset.status,
          state: a.querySelector('.tool-state')?.dataset.state ?? null,
          // textContent: items off screen skip rendering (content-visibility).
          text: [...a.querySelectorAll('.bubble, .meta, .prose, .tool-name, .tool-state, .notice')]
            .map((e) => e.textContent.trim()).join(' '),
        }));`),
    // Anything still spinning in the chat: spinners, running tool icons, busy marks.
    spinners: () =>
      d.executeScript(`
        const main = document.querySelector('main') ?? document.body;
        return [...main.querySelectorAll('.spinner, .tool-state[data-state=loading], [aria-busy=true]')]
          .map((e) => e.className || e.tagName);`),
    // What sticks out sideways: the document, or any of the layout's boxes
    // (plus `extra` selectors a journey cares about).
    async horizontalOverflow(extra = []) {
      const boxes = [".app", ".main", ".header", ".transcript", ".composer", ".tool", ...extra].join(", ");
      return d.executeScript(`
        const out = [];
        if (document.documentElement.scrollWidth > window.innerWidth) out.push("document " + document.documentElement.scrollWidth);
        for (const el of document.querySelectorAll(${JSON.stringify(boxes)})) {
          if (el.scrollWidth > el.clientWidth + 1) out.push(el.className + " " + el.scrollWidth + ">" + el.clientWidth);
        }
        return out;`);
    },
    // The turn is over: Send is back in place of Stop.
    async idle(timeout = 10000) {
      await waitFor("the input to be idle", async () =>
        d.executeScript(`const labels = [...document.querySelectorAll('.composer button')].map((b) => b.innerText.trim() || b.getAttribute('aria-label'));
                         return labels.includes('Send') && !labels.includes('Stop interaction');`), { timeout });
    },
    // Clicks an element after bringing it on screen.
    async clickOn(css) {
      const element = await h.find(css);
      await d.executeScript("arguments[0].scrollIntoView({block: 'center'})", element);
      await element.click();
    },
    // Opens a conversation of the sidebar by its title.
    async openConversation(title) {
      const row = await h.find(`nav[aria-label=Conversations] button.row-btn[title=${JSON.stringify(title)}]`);
      await d.executeScript("arguments[0].scrollIntoView({block: 'nearest'})", row);
      await row.click();
    },
  };
  return h;
}

// Esc goes to whatever holds focus from the very task that puts the popup
// matching `selector` in the page, before any frame is drawn: what a fast
// user or a slow machine does. window.__escSent says it went.
export const armEsc = (app, selector) =>
  app.driver.executeScript(
    `const selector = arguments[0];
     window.__escSent = false;
     const observer = new MutationObserver(() => {
       if (!document.querySelector(selector)) return;
       observer.disconnect();
       window.__escSent = true;
       (document.activeElement ?? document.body).dispatchEvent(
         new KeyboardEvent("keydown", { key: "Escape", code: "Escape", bubbles: true, cancelable: true }));
     });
     observer.observe(document.body, { childList: true, subtree: true, attributes: true });`,
    selector,
  );

// The reference sizes of the window.
export const SIZES = [
  [1200, 800],
  [800, 600],
];

// Screenshots `${name}-WxH` at both reference sizes, each first checked for
// sideways scroll by `overflow()` (a list of what scrolls; empty when
// nothing does); the window is left at the larger size.
export async function shootBothSizes(app, name, overflow) {
  const h = pageOf(app);
  for (const [w, hgt] of SIZES) {
    await h.setSize(w, hgt);
    assert.deepEqual(await overflow(), [], `horizontal overflow on ${name} at ${w}×${hgt}`);
    console.log(`screenshot: ${await app.screenshot(`${name}-${w}x${hgt}`)}`);
  }
  await h.setSize(1200, 800);
}

// ----- into the main layout -----

// Signs in at the sign-in screen with an account's e-mail and password.
export async function signInByEmail(h, email, password) {
  await h.waitView("signin");
  await h.type("#signin-email", email);
  await h.type("#signin-password", password);
  await h.click("Sign in");
}

// "Use without an account" at the sign-in screen, as `name` <`email`>.
export async function useWithoutAccount(h, name, email) {
  await h.waitView("signin");
  await h.click("Use without an account");
  await h.type("#local-name", name);
  await h.type("#signin-email", email);
  await h.click("Continue");
}

// From onboarding's first step to the main layout, with the API key step as
// `keyStep(h)` decides. A user without a display name starts at the
// prerequisites (`displayName` given), one with a name at the tutorial.
export async function onboard(h, displayName, keyStep) {
  await h.waitView("onboarding");
  if (displayName) {
    await h.waitText("body", "Step 1 of 5");
    await h.waitText("body", "Environment Ready");
    await h.waitText("body", "Node.js v20.");
    await h.click("Continue");
    await h.type("#display-name", displayName);
    await h.click("Continue");
  }
  await h.waitText("body", "Step 3 of 5");
  await h.waitText("body", "How it works");
  await h.click("Skip");
  await h.waitText("body", "Add your API key");
  await keyStep(h);
  await h.waitText("body", "Create your first desk");
  await h.click("Skip");
  await h.waitView("app");
}

// Onboarding finished through the bridge with the good key, for suites that
// look at something else: `prepare()` then runs (a desk's tool servers are
// added there), and the page loaded again restores the session into the
// main layout.
export async function skipOnboarding(app, h, prepare) {
  await h.waitView("onboarding");
  assert.equal((await app.invoke("set_llm_api_key", { provider: "anthropic", apiKey: GOOD_KEY })).ok, true);
  assert.equal((await app.invoke("create_help_desk_for_current_user")).ok, true);
  assert.equal((await app.invoke("complete_onboarding")).ok, true);
  await prepare?.();
  await app.driver.navigate().refresh();
  await h.waitView("app");
}

// A local account as `name` <`email`> past onboarding, on the Help Desk's
// empty conversation.
export async function useAtHelpDesk(app, h, name, email) {
  await useWithoutAccount(h, name, email);
  await skipOnboarding(app, h);
  await h.waitText("body", "Start a conversation in Help Desk");
}

// ----- tool servers -----

// Our fixture tool server (tests/fixtures/mcp) as a desk's Stdio server.
export const FIXTURE_SERVER_CONFIG = {
  name: "Fixture",
  transport_type: "Stdio",
  command: "node",
  args: [fileURLToPath(new URL("../fixtures/mcp/fixture_server.mjs", import.meta.url))],
  env: {},
  url: null,
  headers: {},
};

// A local account as `name` <`email`> past onboarding, whose Help Desk has
// the fixture server (added natively before the page loads again and
// connects the desk's servers); answers the desk's id once the header
// counts the server.
export async function useWithFixtureServer(app, h, name, email) {
  await useWithoutAccount(h, name, email);
  let deskId;
  await skipOnboarding(app, h, async () => {
    deskId = (await app.invoke("get_desks")).value[0].id;
    const added = await app.invoke("mcp_add_server", { deskId, config: FIXTURE_SERVER_CONFIG });
    assert.equal(added.ok, true, JSON.stringify(added));
  });
  await h.waitText(".header", "1 server ·", 30000);
  return deskId;
}

// The reference tool server's HTTP transport on a port it picked (it
// reports "FIXTURE_PORT n"); `stop()` ends it.
export async function startEverythingHttp() {
  const fixture = fileURLToPath(new URL("../fixtures/mcp/everything_http.mjs", import.meta.url));
  const child = spawn(process.execPath, [fixture], { stdio: ["ignore", "ignore", "pipe"] });
  let port = null;
  let err = "";
  child.stderr.on("data", (chunk) => {
    err += chunk.toString("utf8");
    const m = /FIXTURE_PORT (\d+)/.exec(err);
    if (m) port = Number(m[1]);
  });
  await waitFor("the reference server to listen", async () => port !== null, { timeout: 30000 });
  return { url: `http://127.0.0.1:${port}/mcp`, stop: () => child.kill("SIGTERM") };
}
