// The application's life from outside: started by a link, ended by a signal,
// and where its web views keep their data.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { AppSession, waitFor } from "./harness.mjs";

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
});
