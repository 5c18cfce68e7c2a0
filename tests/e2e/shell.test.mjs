// The desktop shell end to end: windows, the embedded interface, the bridge,
// events, single instance and deep links, against the real executable.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { AppSession, sleep, waitFor, settlePage } from "./harness.mjs";

describe("desktop shell", () => {
  let app;
  beforeEach(() => settlePage(app));

  before(async () => {
    app = await new AppSession().start();
  });

  after(async () => {
    // The window as the run left it, events included.
    try {
      console.log(`screenshot of the main window after the run: ${await app.screenshot("main-window-final")}`);
    } catch (error) {
      console.log(`no final screenshot: ${error}`);
    }
    await app?.stop();
  });

  it("starts with the splash visible and main hidden, in the stated start-up order", async () => {
    await waitFor("the npm step", () => app.indexOf("📦 Initializing npm directories for bundled Node.js") >= 0);
    // The end-to-end application is a test build, and says so first.
    const first = app.log.findIndex((l) => l.includes(" quillmar_tandemix"));
    assert.ok(app.log[first].includes("🧪 Test build: every outside address is a test address"), app.log[first]);
    assert.ok(app.log[first + 1].includes("🚀 Starting Quillmar Tandemix application"), app.log[first + 1]);
    const order = [
      "🚀 Starting Quillmar Tandemix application",
      "🔧 [CONFIG] Environment:",
      "window main created (hidden)",
      "window splashscreen created (visible)",
      "🗄️ Initializing database",
      "✅ Database initialized successfully",
      "📚 Checking Help Desk documentation registration",
      "📦 Initializing npm directories for bundled Node.js",
    ];
    let at = 0;
    for (const fragment of order) {
      const next = app.indexOf(fragment, at);
      assert.ok(next >= at, `"${fragment}" missing or out of order in:\n${app.log.join("\n")}`);
      at = next;
    }
    // The main page ran while its window was still hidden.
    const initial = await waitFor("the page to render", () =>
      app.driver.executeScript("return document.getElementById('app-root')?.dataset.initialVisibility"),
    );
    assert.equal(initial, "hidden");
  });

  it("shows main once the page calls close_splashscreen", async () => {
    await waitFor("the splash to close", () => app.indexOf("window splashscreen closed") >= 0);
    const visibility = await waitFor("main to be visible", async () => {
      const v = await app.driver.executeScript("return document.visibilityState");
      return v === "visible" ? v : null;
    });
    assert.equal(visibility, "visible");
    const rect = await app.driver.manage().window().getRect();
    assert.equal(rect.width, 1200);
    assert.equal(rect.height, 800);
    assert.equal(await app.driver.getTitle(), "Quillmar Tandemix");

    console.log(`screenshot of the main window: ${await app.screenshot("main-window")}`);
  });

  it("answers get_environment with the three keys", async () => {
    const reply = await app.invoke("get_environment");
    assert.equal(reply.ok, true);
    assert.deepEqual(Object.keys(reply.value), ["backend_url", "web_app_url", "environment"]);
    for (const value of Object.values(reply.value)) assert.equal(typeof value, "string");
  });

  it("rejects unknown names and platform commands with the fixed texts", async () => {
    const cases = [
      ["no_such_command", {}, "Command no_such_command not found"],
      // Granted, then refused by the file-system scope.
      ["plugin:fs|read_file", { path: "/etc/passwd" }, "forbidden path: /etc/passwd"],
      ["plugin:fs|write_file", { path: "/tmp/x" }, "Command plugin:fs|write_file not allowed by ACL"],
      ["plugin:deep-link|get_current", {}, "Command plugin:deep-link|get_current not allowed by ACL"],
    ];
    for (const [cmd, args, error] of cases) {
      assert.deepEqual(await app.invoke(cmd, args), { ok: false, error }, cmd);
    }
  });

  it("reports the bundled Node.js runtime", async () => {
    const prereq = await app.invoke("check_prerequisites");
    assert.equal(prereq.ok, true);
    assert.deepEqual(Object.keys(prereq.value), ["node_installed", "node_version"]);
    assert.equal(prereq.value.node_installed, true);
    assert.match(prereq.value.node_version, /^v20\.\d+\.\d+ \(bundled\)$/);
  });

  it("delivers a native event to a page listener", async () => {
    const second = app.launchAgain("quillmar://auth-success?state=x");
    assert.equal(second.status, 0, second.output);
    const events = await waitFor("the auth-success event", async () => {
      const e = await app.pageEvents();
      return e.includes("deep-link-auth-success") ? e : null;
    });
    // The deep-link service's own event comes first, then the handler's.
    assert.ok(events.indexOf("deep-link://new-url") < events.indexOf("deep-link-auth-success"), events.join());
    // The log comes through the driver's pipe and may trail the page.
    await waitFor("the handler's log line", () => app.lines("✅ Auth success deep link detected").length >= 1);
  });

  it("a second launch with quillmar://login raises main and the page gets deep-link-login", async () => {
    await app.driver.manage().window().minimize();
    await waitFor("main to be hidden", async () =>
      (await app.driver.executeScript("return document.visibilityState")) === "hidden",
    );
    const before = app.log.length;
    const second = app.launchAgain("quillmar://login");
    assert.equal(second.status, 0, second.output);
    await waitFor("the login event", async () => (await app.pageEvents()).includes("deep-link-login"));
    await waitFor("main to be shown again", async () =>
      (await app.driver.executeScript("return document.visibilityState")) === "visible",
    );
    // Info lines reach the log in batches, up to a second after the page.
    await waitFor("the raise's log line", () => app.indexOf("🎯 Window focused for login", before) >= 0);
    const single = app.indexOf("🔄 Single instance activated - bringing window to front", before);
    const focused = app.indexOf("🎯 Focused main window from single instance handler", single);
    const login = app.indexOf("🔑 Login deep link detected", focused);
    const raised = app.indexOf("🎯 Window focused for login", login);
    assert.ok(single >= 0 && focused > single && login > focused && raised > login, app.log.slice(before).join("\n"));
  });

  it("keeps the page inside our origin and enforces the page policy", async () => {
    await app.driver.executeScript("location.href = 'https://example.invalid/'");
    await sleep(500);
    assert.equal(await app.driver.executeScript("return location.origin + location.pathname"), "tandemix://localhost/");

    const inline = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      let violated = false;
      document.addEventListener("securitypolicyviolation", () => { violated = true; });
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.head.appendChild(s);
      setTimeout(() => done({ ran: window.__inlineRan === true, violated }), 200);`);
    assert.deepEqual(inline, { ran: false, violated: true });

    // The bridge is gone for a page of another origin: nothing there may call.
    const frame = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const f = document.createElement("iframe");
      f.src = "data:text/html,<script>parent.postMessage(typeof window.webkit, '*')</script>";
      window.addEventListener("message", (e) => done(String(e.data)));
      document.body.appendChild(f);
      setTimeout(() => done("blocked"), 1000);`);
    assert.equal(frame, "blocked");
  });
});
