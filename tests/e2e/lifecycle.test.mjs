// The application's life from outside: started by a link, ended by a signal,
// and where its web views keep their data.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chownSync, existsSync, lstatSync, mkdirSync, readdirSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import path from "node:path";
import { describe, it } from "node:test";
import { answerDialog, windowsNamed } from "./dialogs.mjs";
import { AppSession, freePort, waitFor } from "./harness.mjs";

// True while an instance of the application holds its name on the session
// bus; a launch then only hands its arguments over and ends.
function instanceRunning() {
  const reply = spawnSync(
    "dbus-send",
    ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
     "org.freedesktop.DBus.NameHasOwner", "string:com.quillmar.tandemix"],
    { encoding: "utf8" },
  );
  return reply.stdout.includes("boolean true");
}

// The events the page received: the page's test record when it keeps one,
// else the list it shows.
async function receivedEvents(app) {
  return app.driver.executeScript(
    `const hook = window.__tandemixTest;
     if (hook && Array.isArray(hook.events)) return hook.events.slice();
     return Array.from(document.querySelectorAll('#events li')).map((li) => li.textContent);`,
  );
}

// Whether anything accepts a connection on the loopback port.
function answers(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// The application started directly (no driver), once the previous test's
// instance is gone: its log lines, its end and a way to stop it.
async function startDirectly(session, args = []) {
  await waitFor("the previous instance to end", () => !instanceRunning(), { timeout: 30000 });
  const child = spawn(process.env.TANDEMIX_APP, args, { env: session.env, stdio: ["ignore", "ignore", "pipe"] });
  const log = [];
  child.stderr.on("data", (chunk) => log.push(...chunk.toString("utf8").split("\n")));
  const exited = new Promise((resolve) => child.on("exit", (code, sig) => resolve({ code, sig })));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill("SIGTERM");
    const ended = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 10000))]);
    if (!ended) child.kill("SIGKILL");
    await exited;
  };
  // Resolves once its main page announced itself ready.
  const ready = () =>
    waitFor("the page to be ready", () => log.some((l) => l.includes("page of window main is ready")), { timeout: 30000 });
  return { child, log, exited, stop, ready };
}

describe("application life cycle", () => {
  it("a cold start with quillmar://login delivers deep-link-login to the page", async () => {
    const app = await new AppSession({ args: ["quillmar://login"] }).start();
    try {
      const events = await waitFor("the login event", async () => {
        const received = await receivedEvents(app);
        return received.includes("deep-link-login") ? received : null;
      });
      // In the order emitted: the deep-link service's event, then the handler's.
      assert.ok(events.indexOf("deep-link://new-url") < events.indexOf("deep-link-login"), events.join());
      // Info lines reach the log in batches, up to a second after the page.
      await waitFor("the handler's log line", () => app.lines("🔑 Login deep link detected").length >= 1);
      // Delivered once, not again on a later handshake.
      assert.equal(events.filter((e) => e === "deep-link-login").length, 1, events.join());
    } finally {
      await app.stop();
    }
  });

  for (const signal of ["SIGTERM", "SIGINT"]) {
    it(`${signal} ends the application through its main loop with status 0`, async () => {
      // Started directly (no driver) so the signal reaches the application
      // itself, once the previous test's instance is gone.
      await waitFor("the previous instance to end", () => !instanceRunning(), { timeout: 30000 });
      const session = new AppSession();
      const child = spawn(process.env.TANDEMIX_APP, [], {
        env: session.env,
        stdio: ["ignore", "ignore", "pipe"],
      });
      const log = [];
      child.stderr.on("data", (chunk) => log.push(...chunk.toString("utf8").split("\n")));
      const exited = new Promise((resolve) => child.on("exit", (code, sig) => resolve({ code, sig })));
      try {
        await waitFor("the page to be ready", () => log.some((l) => l.includes("page of window main is ready")), {
          timeout: 30000,
        });
        child.kill(signal);
        const { code, sig } = await exited;
        assert.equal(sig, null, log.join("\n"));
        assert.equal(code, 0, log.join("\n"));
        // "exit" can come before the last of the standard error pipe is read.
        await waitFor("the termination line", () => log.some((l) => l.includes("termination signal received"))).catch(
          () => assert.fail(`no termination line in:\n${log.join("\n")}`),
        );
      } finally {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }

      // The web views kept their data in the application's own folders, 0700,
      // and nothing was written under the executable's name.
      const data = path.join(session.env.XDG_DATA_HOME, "com.quillmar.tandemix", "webview");
      const cache = path.join(session.env.XDG_CACHE_HOME, "com.quillmar.tandemix", "webview");
      for (const folder of [data, cache]) {
        assert.ok(existsSync(folder), folder);
        assert.equal(statSync(folder).mode & 0o777, 0o700, folder);
      }
      for (const home of [session.env.XDG_DATA_HOME, session.env.XDG_CACHE_HOME]) {
        const entries = existsSync(home) ? readdirSync(home) : [];
        assert.ok(!entries.includes("quillmar-tandemix"), `${home}: ${entries.join(", ")}`);
      }
    });
  }
  // The application's cache folder is ours like the one below it: a link in
  // its place (to a folder of the user's) is replaced, and nothing is made
  // in the folder it led to.
  it("a link in place of the application's cache folder is replaced, its target left alone", async () => {
    const session = new AppSession();
    const target = path.join(session.home, "Work");
    mkdirSync(target, { recursive: true, mode: 0o755 });
    writeFileSync(path.join(target, "draft.txt"), "mine\n");
    mkdirSync(session.env.XDG_CACHE_HOME, { recursive: true });
    const cache = path.join(session.env.XDG_CACHE_HOME, "com.quillmar.tandemix");
    symlinkSync(target, cache);
    const app = await startDirectly(session);
    try {
      await app.ready();
    } finally {
      await app.stop();
    }
    assert.ok(!lstatSync(cache).isSymbolicLink(), "the link was replaced");
    assert.equal(lstatSync(cache).mode & 0o777, 0o700);
    assert.deepEqual(readdirSync(target), ["draft.txt"]);
    assert.equal(statSync(target).mode & 0o777, 0o755);
  });

  // A web views' folder that fails its judgement is never handed to WebKit:
  // here the cache folder is another account's, holding a tree deeper than
  // the removal goes, so it can be neither used nor replaced. A private
  // folder beside the data one stands in for it; when that one fails too,
  // the web views keep nothing on disk. Nothing is written in the other
  // account's folders.
  for (const standInFails of [false, true]) {
    it(`a cache folder that fails its judgement is never used${standInFails ? ", nor a stand-in that fails" : "; a private one stands in"}`, async (t) => {
      if (process.getuid() !== 0) return t.skip("handing a folder to another account takes root");
      const session = new AppSession();
      const theirs = path.join(session.env.XDG_CACHE_HOME, "com.quillmar.tandemix", "webview");
      const standIn = path.join(session.env.XDG_DATA_HOME, "com.quillmar.tandemix", "webview-cache");
      const planted = standInFails ? [theirs, standIn] : [theirs];
      for (const folder of planted) {
        let deep = folder;
        for (let i = 0; i < 130; i++) deep = path.join(deep, "d");
        mkdirSync(deep, { recursive: true, mode: 0o755 });
        chownSync(folder, 65534, 65534);
      }
      const app = await startDirectly(session);
      try {
        await app.ready();
      } finally {
        await app.stop();
      }
      for (const folder of planted) assert.deepEqual(readdirSync(folder), ["d"], app.log.join("\n"));
      const said = standInFails
        ? "The web views keep nothing on disk in this run"
        : `The web views keep their cache in ${standIn}`;
      assert.ok(app.log.some((l) => l.includes(said)), app.log.join("\n"));
      if (!standInFails) assert.equal(lstatSync(standIn).mode & 0o777, 0o700);
    });
  }

  // WebKit serves its remote inspector wherever these variables point, to
  // any local account; outside the automation mode they are dropped before
  // the web context starts. With --automation they are kept, which shows
  // that the ports would answer if they were.
  for (const automation of [false, true]) {
    it(`the remote inspector variables ${automation ? "are kept with" : "serve nothing without"} --automation`, async () => {
      const inspector = await freePort();
      const httpInspector = await freePort();
      const session = new AppSession({
        env: {
          WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
          WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${httpInspector}`,
        },
      });
      const app = await startDirectly(session, automation ? ["--automation"] : []);
      try {
        await app.ready();
        const answered = [await answers(inspector), await answers(httpInspector)];
        if (automation) {
          assert.ok(answered.some(Boolean), `nothing answered on ${inspector} or ${httpInspector}`);
        } else {
          assert.deepEqual(answered, [false, false], app.log.join("\n"));
          for (const name of ["WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"])
            assert.ok(app.log.some((l) => l.includes(`${name} is ignored`)), app.log.join("\n"));
        }
      } finally {
        await app.stop();
      }
    });
  }

  it("a start that fails says why in a dialog, then ends with its log line and status 1", async () => {
    const session = new AppSession();
    const data = path.join(session.env.XDG_DATA_HOME, "com.quillmar.tandemix");
    mkdirSync(data, { recursive: true, mode: 0o700 });
    writeFileSync(path.join(data, "quillmar-tandemix.db"), "These are notes, not a database.\n".repeat(200), { mode: 0o600 });
    const app = await startDirectly(session);
    try {
      await waitFor("the failure's log line", () => app.log.some((l) => l.startsWith("Failed to setup app: ")), {
        timeout: 30000,
      });
      const line = app.log.find((l) => l.startsWith("Failed to setup app: "));
      assert.match(line, /file is not a database/);
      // Still running while the dialog waits for the person.
      await waitFor("the dialog", async () => (await windowsNamed("Quillmar Tandemix could not start")).length > 0, {
        timeout: 30000,
      });
      assert.equal(app.child.exitCode, null);
      await answerDialog("Quillmar Tandemix could not start", "ok", { shot: "startup-failure" });
      const { code, sig } = await app.exited;
      assert.equal(sig, null, app.log.join("\n"));
      assert.equal(code, 1, app.log.join("\n"));
    } finally {
      await app.stop();
    }
  });
});
