// Starts the real application through WebKitWebDriver and hands out a
// selenium session on its "main" window. The caller runs under a display
// (Xvfb) and a private D-Bus session bus (dbus-run-session); scripts/test
// and run.sh arrange both.
//
// The application's log (its standard error, passed through the driver) is
// collected so tests can check the native side's start-up order.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { Builder } from "selenium-webdriver";

export const APP = process.env.TANDEMIX_APP;
export const ARTIFACTS = process.env.TANDEMIX_E2E_ARTIFACTS ?? path.join(tmpdir(), "tandemix-e2e");
const DRIVER = process.env.WEBKIT_WEBDRIVER ?? "WebKitWebDriver";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Processes whose parent is `pid` (from /proc).
function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // The fields after the command name, which is in parentheses.
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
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
    this.home = home ?? mkdtempSync(path.join(tmpdir(), "tandemix-e2e-home-"));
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
    const port = await freePort();
    this.driverProcess = spawn(DRIVER, [`--port=${port}`], {
      env: this.env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const collect = (chunk) => {
      for (const line of chunk.toString("utf8").split("\n")) if (line.trim()) this.log.push(line);
    };
    this.driverProcess.stdout.on("data", collect);
    this.driverProcess.stderr.on("data", collect);
    await waitFor("the driver to listen", () => fetch(`http://127.0.0.1:${port}/status`).then((r) => r.ok));
    this.driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: "Quillmar Tandemix",
        "webkitgtk:browserOptions": { binary: APP, args: ["--automation", ...this.args] },
      })
      .build();
    return this;
  }

  async stop() {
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
    writeFileSync(file, Buffer.from(await this.driver.takeScreenshot(), "base64"));
    return file;
  }
}
