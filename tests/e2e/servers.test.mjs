// The tool-server screen in the real window: a remote server (the reference
// server's HTTP transport on a loopback port this run chose) is tested
// before it can be saved, connects with its counts, lists its tools, is
// edited while connected and disconnected again.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { AppSession, waitFor } from "./harness.mjs";
import { Fakes, GOOD_KEY } from "./fakes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// The reference server on a port it picked; it reports "FIXTURE_PORT n".
async function startEverythingHttp() {
  const child = spawn(process.execPath, [path.join(here, "../fixtures/mcp/everything_http.mjs")], {
    stdio: ["ignore", "ignore", "pipe"],
  });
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

function page(app) {
  const d = app.driver;
  const h = {
    async find(css, timeout = 15000) {
      const element = await d.wait(until.elementLocated(By.css(css)), timeout, `waiting for ${css}`);
      await d.wait(until.elementIsVisible(element), timeout, `waiting for ${css} to show`);
      return element;
    },
    button(text, timeout = 15000) {
      const xpath = `//button[normalize-space(.)=${JSON.stringify(text)} or @aria-label=${JSON.stringify(text)}]`;
      return d.wait(until.elementLocated(By.xpath(xpath)), timeout, `waiting for button ${text}`);
    },
    async click(text) {
      const b = await h.button(text);
      await d.wait(until.elementIsEnabled(b), 60000, `waiting for button ${text} to be enabled`);
      await b.click();
    },
    async type(css, value) {
      const element = await h.find(css);
      await element.clear();
      await element.sendKeys(value);
    },
    text: (css) => d.executeScript("return document.querySelector(arguments[0])?.innerText ?? ''", css),
    async waitText(css, fragment, timeout = 60000) {
      return waitFor(`${css} to show ${fragment}`, async () => {
        const t = await h.text(css);
        return t.includes(fragment) ? t : null;
      }, { timeout });
    },
    enabled: async (text) => (await h.button(text)).isEnabled(),
  };
  return h;
}

describe("tool servers screen", () => {
  let fakes;
  let app;
  let everything;

  before(async () => {
    fakes = await new Fakes().start();
    everything = await startEverythingHttp();
    app = await new AppSession({ env: { TANDEMIX_TEST_ORIGIN: fakes.origin } }).start();
    const h = page(app);
    // Into the main layout without an account.
    await waitFor("sign-in", async () => (await app.driver.executeScript("return document.getElementById('app-root')?.dataset.view")) === "signin", { timeout: 30000 });
    await h.click("Use without an account");
    await h.type("#local-name", "Tess");
    await h.type("#signin-email", "tess@example.test");
    await h.click("Continue");
    // Onboarding is not what this suite looks at: finish it natively and
    // load the page again, which restores the session into the main layout.
    await waitFor("onboarding", async () => (await app.driver.executeScript("return document.getElementById('app-root')?.dataset.view")) === "onboarding", { timeout: 30000 });
    assert.equal((await app.invoke("set_llm_api_key", { provider: "anthropic", apiKey: GOOD_KEY })).ok, true);
    assert.equal((await app.invoke("create_help_desk_for_current_user")).ok, true);
    assert.equal((await app.invoke("complete_onboarding")).ok, true);
    await app.driver.navigate().refresh();
    await waitFor("the main layout", async () => (await app.driver.executeScript("return document.getElementById('app-root')?.dataset.view")) === "app", { timeout: 30000 });
    await h.waitText("nav[aria-label=Desks]", "Help Desk");
  });

  after(async () => {
    await app?.stop();
    everything?.stop();
    await fakes?.stop();
  });

  it("adds a remote server only after a passing test; it connects with its counts and lists its tools", async () => {
    const h = page(app);
    await h.click("Tool servers");
    await h.waitText(".page", "No tool servers in this desk yet.");
    await h.click("New server");
    await h.type("#server-name", "Everything");
    await (await h.find("input[name=server-kind]:not(:checked)")).click();
    await h.type("#server-url", everything.url);
    assert.equal(await h.enabled("Add server"), false, "Save waits for a test");
    await h.click("Test connection");
    const passed = await h.waitText("[role=dialog]", "Connection works:");
    assert.match(passed, /\d+ tools/);
    // A changed value needs a new test.
    await h.type("#server-name", "Everything HTTP");
    assert.equal(await h.enabled("Add server"), false);
    await h.click("Test connection");
    await h.waitText("[role=dialog]", "Connection works:");
    await h.click("Add server");
    const status = await h.waitText("[data-server='Everything HTTP'] .server-status", "Connected ·");
    assert.match(status, /Connected · [1-9]\d* tools · \d+ resources? · \d+ prompts?/);
    await h.click(await app.driver.executeScript("return [...document.querySelectorAll('[data-server] .link-btn')].map(b => b.innerText).find(t => t.startsWith('Show'))"));
    await h.waitText("[data-server='Everything HTTP'] .tool-list", "echo");
    const stored = await app.invoke("mcp_list_servers", { deskId: (await app.invoke("get_desks")).value[0].id });
    assert.equal(stored.value.length, 1);
    assert.equal(stored.value[0].url, everything.url);
  });

  it("edits the connected server: reconnected under its new name", async () => {
    const h = page(app);
    await h.click("Edit");
    await h.type("#server-name", "Reference");
    assert.equal(await h.enabled("Save changes"), false);
    await h.click("Test connection");
    await h.waitText("[role=dialog]", "Connection works:");
    await h.click("Save changes");
    await h.waitText("[data-server='Reference'] .server-status", "Connected ·");
  });

  it("disconnects and connects again from the list", async () => {
    const h = page(app);
    await h.click("Disconnect");
    await h.waitText("[data-server='Reference'] .server-status", "Disconnected");
    await h.click("Connect");
    await h.waitText("[data-server='Reference'] .server-status", "Connected ·");
  });
});
