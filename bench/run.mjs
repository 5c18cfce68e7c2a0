// The benchmark driver scripts/bench runs (under Xvfb and a private D-Bus
// session): every figure next to its reference in the same run, product and
// reference runs interleaved, medians reported. Prints one table and writes
// the raw figures to $TANDEMIX_BENCH_RESULTS.
//
// Environment: TANDEMIX_BENCH_BUILD (the Release build folder),
// TANDEMIX_BENCH_RESULTS, TANDEMIX_BENCH_QUICK=1 (fewer runs),
// TANDEMIX_BENCH_ONLY (comma-separated measure names).
import { spawn, spawnSync } from "node:child_process";
import { closeSync, existsSync, openSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { AppSession, waitFor, sleep } from "../tests/e2e/harness.mjs";
import { Fakes } from "../tests/e2e/fakes.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const BUILD = process.env.TANDEMIX_BENCH_BUILD ?? path.join(ROOT, "build-bench");
const RESULTS = process.env.TANDEMIX_BENCH_RESULTS ?? path.join(BUILD, "bench-results");
const QUICK = process.env.TANDEMIX_BENCH_QUICK === "1";
const ONLY = (process.env.TANDEMIX_BENCH_ONLY ?? "").split(",").filter(Boolean);
const APP = path.join(BUILD, "quillmar-tandemix");
const INVOKE = path.join(BUILD, "tandemix-invoke");
const WINDOW = path.join(BUILD, "bench", "tandemix-bench-window");
const MCP_CLIENT = path.join(BUILD, "bench", "tandemix-bench-mcp-client");
const GBENCH = path.join(BUILD, "bench", "tandemix_bench");
const NPM_FIXTURES = path.join(ROOT, "tests", "fixtures", "npm", "node_modules");
const EVERYTHING = path.join(NPM_FIXTURES, "@modelcontextprotocol", "server-everything", "dist", "index.js");
const SDK = path.join(NPM_FIXTURES, "@modelcontextprotocol", "sdk");
const NODE = process.execPath;

mkdirSync(RESULTS, { recursive: true });
const wanted = (name) => ONLY.length === 0 || ONLY.includes(name);
const log = (...args) => console.error("bench:", ...args);

// ----- figures -----

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  if (!s.length) return NaN;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}
function percentile(values, p) {
  const s = [...values].sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
}
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

const rows = [];
const raw = {};
function row(measure, product, reference, unit, budget, { ratio = true } = {}) {
  rows.push({ measure, product, reference, unit, budget, ratio: ratio && reference ? product / reference : null });
}

// ----- processes -----

// Every process below `pid` (children of children included), from /proc.
function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const queue = [pid];
  while (queue.length) {
    for (const child of children.get(queue.shift()) ?? []) {
      out.push(child);
      queue.push(child);
    }
  }
  return out;
}
const alive = (pid) => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, "utf8").includes(") Z ");
function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}
// Proportional set size in kB (shared pages split among their users).
function pssKb(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}
async function waitGone(pids, timeoutMs = 20000) {
  const deadline = nowMs() + timeoutMs;
  while (nowMs() < deadline) {
    if (!pids.some(alive)) return nowMs();
    await sleep(1);
  }
  throw new Error(`processes still alive: ${pids.filter(alive).join(" ")}`);
}

// Starts `program` and resolves when a line of its standard error matches
// every test of `until` (each returns true once satisfied); answers the
// child, the spawn time, the time the last test was satisfied and the time
// each one was (`marks`, in the order of `until`).
function startAndWait(program, args, env, until, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const t0 = nowMs();
    const child = spawn(program, args, { env, stdio: ["ignore", "ignore", "pipe"], detached: false });
    const pending = new Set(until);
    const marks = until.map(() => NaN);
    let buffer = "";
    const timer = setTimeout(() => reject(new Error(`${path.basename(program)}: start-up timed out`)), timeoutMs);
    child.on("error", reject);
    child.stderr.on("data", (chunk) => {
      const t = nowMs();
      buffer += chunk.toString("utf8");
      let nl;
      while ((nl = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        for (const test of [...pending]) {
          if (!test(line)) continue;
          pending.delete(test);
          marks[until.indexOf(test)] = t;
        }
        if (pending.size === 0 && timer) {
          clearTimeout(timer);
          child.stderr.on("data", () => {});
          resolve({ child, t0, tReady: t, marks });
          pending.add(() => false);
        }
      }
    });
  });
}

async function stopTree(child) {
  const pids = [child.pid, ...descendants(child.pid)];
  child.kill("SIGTERM");
  try {
    await waitGone(pids, 10000);
  } catch {
    for (const pid of pids) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
  }
}

// ----- the application's signed-in data folder -----

function appEnv(home, fakes, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    TANDEMIX_TEST_ORIGIN: fakes.origin,
    ...extra,
  };
}

// A local user who finished onboarding, with the Help Desk and a few desks:
// a launch goes straight to the main layout.
function prepareHome(fakes, servers = 0) {
  const home = mkdtempSync(path.join(tmpdir(), "tandemix-bench-home-"));
  mkdirSync(path.join(home, "data"), { recursive: true });
  const env = appEnv(home, fakes);
  const lines = [
    `create_onboarding_user {"name":"Bench","email":"bench@example.test"}`,
    `complete_onboarding {}`,
    `create_help_desk_for_current_user {}`,
    `set_llm_api_key {"provider":"anthropic","apiKey":"sk-ant-bench-key-0123456789"}`,
  ];
  for (const name of ["Research", "Writing", "Code"])
    lines.push(`create_desk {"name":"${name}","description":"${name} desk","category":"Work","systemPrompt":null,"enrichedData":null}`);
  const out = spawnSync(INVOKE, [], { env, input: lines.join("\n") + "\n", encoding: "utf8" });
  const answers = out.stdout.split("\n").filter((l) => l.startsWith("ok ") || l.startsWith("error "));
  const failed = answers.filter((l) => l.startsWith("error "));
  if (out.status !== 0 || failed.length) throw new Error(`preparing the data folder failed: ${failed.join("; ")} ${out.stderr}`);
  if (servers > 0) {
    const desks = JSON.parse(spawnSync(INVOKE, ["get_desks"], { env, encoding: "utf8" }).stdout);
    const desk = desks.find((d) => d.name === "Research");
    const add = [];
    for (let i = 1; i <= servers; i++) {
      const config = {
        name: `everything-${i}`,
        transport_type: "Stdio",
        command: "node",
        args: [EVERYTHING, "stdio"],
        env: {},
        working_dir: null,
        url: null,
        headers: {},
      };
      add.push(`mcp_add_server ${JSON.stringify({ deskId: desk.id, config })}`);
    }
    const added = spawnSync(INVOKE, [], { env, input: add.join("\n") + "\n", encoding: "utf8" });
    const ids = added.stdout.split("\n").filter((l) => l.startsWith("ok ")).map((l) => JSON.parse(l.slice(3)).id);
    if (ids.length !== servers) throw new Error(`adding servers failed: ${added.stdout} ${added.stderr}`);
    return { home, deskId: desk.id, serverIds: ids };
  }
  return { home };
}

// ----- whole-process measures -----

// "main" is shown when close_splashscreen is answered; the page asks for
// the desks on its own schedule: both answers, in either order. The last
// test is the main layout's first frame drawn, counted on its own.
const productReady = () => [
  (l) => l.includes("bench-trace answered close_splashscreen"),
  (l) => l.includes("bench-trace answered get_desks"),
  (l) => l.includes("bench-trace first-frame"),
];
const referenceReady = () => [(l) => l.includes("bench-trace page-ready"), (l) => l.includes("bench-trace first-frame")];
// Spawn → shown (every mark but the frame's) and spawn → first frame.
const startupFigures = ({ t0, marks }) => ({ shown: Math.max(...marks.slice(0, -1)) - t0, frame: marks.at(-1) - t0 });

async function startupAndMemory(fakes) {
  const runs = QUICK ? 2 : 5;
  const settle = QUICK ? 5000 : 10000;
  const { home } = prepareHome(fakes);
  const product = { startup: [], firstFrame: [], pss: [] };
  const reference = { startup: [], firstFrame: [], pss: [] };
  const once = async (which) => {
    const isProduct = which === product;
    const env = isProduct
      ? appEnv(home, fakes, { TANDEMIX_BENCH_TRACE: "1" })
      : { ...process.env, HOME: home };
    const started = await startAndWait(isProduct ? APP : WINDOW, [], env, isProduct ? productReady() : referenceReady());
    const { shown, frame } = startupFigures(started);
    which.startup.push(shown);
    which.firstFrame.push(frame);
    await sleep(Math.max(0, started.t0 + settle - nowMs()));
    const tree = [started.child.pid, ...descendants(started.child.pid)];
    const kb = tree.reduce((sum, pid) => sum + pssKb(pid), 0);
    which.pss.push(kb / 1024);
    if (isProduct && !raw.processes) raw.processes = tree.map((pid) => comm(pid));
    await stopTree(started.child);
  };
  // One unmeasured launch of each warms the file cache.
  for (const which of [product, reference]) {
    const started = await startAndWait(which === product ? APP : WINDOW, [], which === product ? appEnv(home, fakes, { TANDEMIX_BENCH_TRACE: "1" }) : process.env,
      which === product ? productReady() : referenceReady());
    await stopTree(started.child);
  }
  for (let i = 0; i < runs; i++) {
    await once(product);
    await once(reference);
    log(`start-up run ${i + 1}/${runs}: ${product.startup.at(-1).toFixed(0)} vs ${reference.startup.at(-1).toFixed(0)} ms, ` +
        `first frame ${product.firstFrame.at(-1).toFixed(0)} vs ${reference.firstFrame.at(-1).toFixed(0)} ms, ` +
        `${product.pss.at(-1).toFixed(0)} vs ${reference.pss.at(-1).toFixed(0)} MB`);
  }
  raw.startup = { product, reference, settleMs: settle };
  row(`spawn → "main" shown, desk list answered`, median(product.startup), median(reference.startup), "ms", "≤ 1.1×");
  row(`spawn → first frame of the main layout drawn`, median(product.firstFrame), median(reference.firstFrame), "ms", "≤ 1.1×");
  row(`idle PSS (app + WebKit processes), ${settle / 1000} s after start`, median(product.pss), median(reference.pss), "MB", "≤ 1.1×");
  rmSync(home, { recursive: true, force: true });
}

// The loop the page runs: `calls` sequential calls of one command, each
// settled as the page's bridge does (the answer string parsed). With
// `throughInvoke`, each goes through the page's own invoke() (its argument
// copy, its bookkeeping); the reference window has none, so it makes the
// same steps inline. Timed on the native side.
const CALL_LOOP = `
  const [calls, cmd, args, throughInvoke, done] = arguments;
  const handler = window.webkit.messageHandlers.tandemix;
  const settle = (reply) => {
    const envelope = typeof reply === "string" ? JSON.parse(reply) : reply;
    if (!envelope.ok) throw new Error(envelope.error);
    return envelope.value;
  };
  const direct = async () => settle(await handler.postMessage({cmd, args}));
  const pageInvoke = window.__tandemixTest?.invoke;
  const viaInvoke = pageInvoke
    ? () => pageInvoke(cmd, args)
    : async () => settle(await handler.postMessage({cmd, args: JSON.parse(JSON.stringify(args))}));
  const call = throughInvoke ? viaInvoke : direct;
  (async () => {
    for (let i = 0; i < calls; i++) await call();
    return true;
  })().then(done, (e) => done(String(e)));`;

// Gaps between successive arrivals of a sequential loop's calls: each is
// one whole round trip (answer back to the page, settled, next call sent).
const gaps = (arrivals) => arrivals.slice(1).map((t, i) => t - arrivals[i]);

// The reference window under WebKitWebDriver, the way AppSession starts the
// application, so both run with automation on.
const { Builder } = createRequire(path.join(ROOT, "tests", "e2e", "package.json"))("selenium-webdriver");
async function drivenReference(args, env = {}) {
  const port = await new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
  const session = { log: [] };
  session.driverProcess = spawn(process.env.WEBKIT_WEBDRIVER ?? "WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
  const collect = (chunk) => {
    for (const line of chunk.toString("utf8").split("\n")) if (line.trim()) session.log.push(line);
  };
  session.driverProcess.stdout.on("data", collect);
  session.driverProcess.stderr.on("data", collect);
  await waitFor("the driver to listen", () => fetch(`http://127.0.0.1:${port}/status`).then((r) => r.ok));
  session.driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "Reference", "webkitgtk:browserOptions": { binary: WINDOW, args: [...args, "--automation"] } })
    .build();
  session.stop = async () => {
    // The window the driver started must not outlive the run (the driver
    // does not always end it).
    const launched = descendants(session.driverProcess.pid);
    try {
      await session.driver.quit();
    } catch {
      // gone already
    }
    session.driverProcess.kill("SIGTERM");
    try {
      await waitGone(launched, 5000);
    } catch {
      for (const pid of launched.filter(alive)) process.kill(pid, "SIGTERM");
    }
  };
  return session;
}

// Runs one call loop in a driven page and answers the round trips from the
// native side's arrival list.
async function loopRoundTrips(session, calls, arrivalsFile, { cmd, args, throughInvoke }) {
  const pid = descendants(session.driverProcess.pid).find((p) => ["quillmar-tandem", "tandemix-bench-"].some((c) => comm(p).startsWith(c)));
  await session.driver.manage().setTimeouts({ script: 300000 });
  const loop = async (n) => {
    const done = await session.driver.executeAsyncScript(CALL_LOOP, n, cmd, args, throughInvoke);
    if (done !== true) throw new Error(`invoke loop failed: ${done}`);
  };
  const arrivals = async () => {
    rmSync(arrivalsFile, { force: true });
    const from = session.log.length;
    process.kill(pid, "SIGUSR2");
    await waitFor("the arrival list", async () => session.log.slice(from).some((l) => l.includes("bench-trace arrivals written")));
    return JSON.parse(readFileSync(arrivalsFile, "utf8"));
  };
  await loop(200); // warm-up (the page's JIT, caches)
  await arrivals();
  await loop(calls);
  const list = await arrivals();
  if (list.length !== calls) throw new Error(`${list.length} arrivals for ${calls} calls`);
  return gaps(list);
}

// Two loops: the bridge's own cost (a command that neither logs nor reads
// the database, posted directly) and a real page call (the desk's
// conversation list, through the page's invoke()). The reference answers
// each with the application's envelope text for the same call.
async function invokeRoundTrip(fakes) {
  const calls = 2000;
  const runs = QUICK ? 1 : 3;
  const { home } = prepareHome(fakes);
  const arrivalsFile = path.join(home, "arrivals.json");
  const figures = [
    { name: "bare", cmd: "get_web_app_url", args: {}, throughInvoke: false, product: [], reference: [] },
    { name: "page", cmd: "get_conversations_for_desk", args: null, throughInvoke: true, product: [], reference: [] },
  ];
  for (let i = 0; i < runs; i++) {
    const app = await new AppSession({ home, env: { TANDEMIX_TEST_ORIGIN: fakes.origin, TANDEMIX_LOG: "info", TANDEMIX_BENCH_TRACE: "arrivals", TANDEMIX_BENCH_ARRIVALS_FILE: arrivalsFile } }).start();
    try {
      await waitFor("the main layout", async () => (await app.driver.executeScript("return document.getElementById('app-root')?.dataset.view")) === "app", { timeout: 30000 });
      await sleep(1000);
      const desks = (await app.invoke("get_desks")).value;
      figures[1].args = { deskId: desks.find((d) => d.name === "Research").id };
      for (const f of figures) {
        f.replyFile = path.join(home, `envelope-${f.name}.json`);
        writeFileSync(f.replyFile, JSON.stringify(await app.invoke(f.cmd, f.args)));
        f.product.push(...(await loopRoundTrips(app, calls, arrivalsFile, f)));
      }
    } finally {
      await app.stop();
    }
    for (const f of figures) {
      const ref = await drivenReference(["--reply", f.replyFile], { TANDEMIX_BENCH_ARRIVALS_FILE: arrivalsFile });
      try {
        await sleep(1000);
        f.reference.push(...(await loopRoundTrips(ref, calls, arrivalsFile, f)));
      } finally {
        await ref.stop();
      }
    }
    log(`invoke run ${i + 1}/${runs}: ` + figures.map((f) => `${f.cmd} p50 ${median(f.product)} vs ${median(f.reference)} µs`).join(", "));
  }
  raw.invoke = Object.fromEntries(figures.map((f) => [f.name, {
    cmd: f.cmd, product: f.product, reference: f.reference,
    argsBytes: JSON.stringify(f.args).length, envelopeBytes: readFileSync(f.replyFile, "utf8").length,
  }]));
  const [bare, page] = figures;
  row("invoke round trip page → native → page, p50 (2,000 sequential get_web_app_url calls)", median(bare.product), median(bare.reference), "µs", "≤ 1.1×");
  row("invoke round trip page → native → page, p99", percentile(bare.product, 99), percentile(bare.reference, 99), "µs", "—");
  row("page invoke() of get_conversations_for_desk (Research desk), p50", median(page.product), median(page.reference), "µs", "—");
  row("page invoke() of get_conversations_for_desk, p99", percentile(page.product, 99), percentile(page.reference, 99), "µs", "—");
  rmSync(home, { recursive: true, force: true });
}

// The cost of placing the toast stack: a conversation of 1,000 items with a
// failure notice standing (its Details open) while an answer streams in,
// one event a frame; the page's own count and time of its placements
// (automation marks) over those frames.
async function toastPlacement(fakes) {
  const frames = QUICK ? 120 : 300;
  const { home } = prepareHome(fakes);
  const app = await new AppSession({ home, env: { TANDEMIX_TEST_ORIGIN: fakes.origin } }).start();
  try {
    const d = app.driver;
    await waitFor("the main layout", async () => (await d.executeScript("return document.getElementById('app-root')?.dataset.view")) === "app", { timeout: 30000 });
    const conversationId = await waitFor("the open conversation", async () =>
      d.executeScript("return Number(document.querySelector('nav[aria-label=Conversations] li[aria-current=true] [data-roving]')?.dataset.roving) || null"), { timeout: 30000 });
    const deliver = `const [id, from, to] = arguments;
      for (let i = from; i < to; i++)
        window.__TANDEMIX_BRIDGE__.deliver("llm-content-received", JSON.stringify({ type: "llm-content-received", conversationId: id,
          content: "Item " + i + ": a paragraph of an answer, long enough to wrap once at the reference size of the window.", interactionRound: 1, isFinal: false, thoughts: null }));`;
    await d.executeScript(deliver, conversationId, 0, 1000);
    await waitFor("1,000 items", async () => (await d.executeScript("return document.querySelectorAll('.transcript article').length")) >= 1000, { timeout: 60000 });
    // A failed model choice: a notice with Details, held open.
    await d.executeScript("window.__tandemixTest.rejections = { set_active_model: 'Failed to save the model: Connection reset by peer' };");
    await d.executeScript(`document.querySelector(".composer select[aria-label=Model]").dispatchEvent(new Event("change", { bubbles: true }));`);
    await waitFor("the notice", async () => d.executeScript("return !!document.querySelector('.toast summary')"));
    await d.executeScript("delete window.__tandemixTest.rejections; document.querySelector('.toast summary').click();");
    await sleep(500);
    const figures = await d.executeAsyncScript(`const [id, frames, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
      const marks = window.__tandemixTest.marks;
      marks.toastPlacements = 0; marks.toastPlacementMs = 0;
      let n = 0; const t0 = performance.now();
      const step = () => {
        window.__TANDEMIX_BRIDGE__.deliver("llm-content-received", JSON.stringify({ type: "llm-content-received", conversationId: id,
          content: "Streamed " + n + ": more of the answer as it arrives.", interactionRound: 2, isFinal: false, thoughts: null }));
        if (++n < frames) requestAnimationFrame(step);
        else requestAnimationFrame(() => done({ runs: marks.toastPlacements, ms: marks.toastPlacementMs, wall: performance.now() - t0 }));
      };
      requestAnimationFrame(step);`, conversationId, frames);
    // One placement's own cost at 1,000 items: the notice's Details closed
    // and opened again, each a change of its size that places the stack.
    const single = await d.executeAsyncScript(`const [times, done] = [arguments[0], arguments[arguments.length - 1]];
      const marks = window.__tandemixTest.marks;
      const before = { runs: marks.toastPlacements, ms: marks.toastPlacementMs };
      let n = 0;
      const step = () => {
        document.querySelector('.toasts .toast:last-child summary').click();
        if (++n < times) requestAnimationFrame(() => requestAnimationFrame(step));
        else requestAnimationFrame(() => requestAnimationFrame(() => done({ runs: marks.toastPlacements - before.runs, ms: marks.toastPlacementMs - before.ms })));
      };
      step();`, QUICK ? 20 : 60);
    raw.toasts = { frames, streaming: figures, single };
    log(`toast placement: ${figures.runs} runs, ${figures.ms.toFixed(2)} ms over ${frames} streamed frames; ${single.runs} forced runs, ${single.ms.toFixed(2)} ms`);
    row("toast stack placement per frame, 1,000 items, an answer streaming under a held notice", figures.ms / frames, null, "ms", "< 1 ms", { ratio: false });
    row("toast stack placements per 100 frames, same", (figures.runs / frames) * 100, null, "runs", "—", { ratio: false });
    row("one toast stack placement, 1,000 items (its Details toggled)", single.runs ? single.ms / single.runs : NaN, null, "ms", "< 1 ms", { ratio: false });
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

async function quitWithServers(fakes) {
  const runs = QUICK ? 1 : 3;
  const { home, deskId, serverIds } = prepareHome(fakes, 3);
  const product = [];
  const reference = [];
  for (let i = 0; i < runs; i++) {
    const app = await new AppSession({ home, env: { TANDEMIX_TEST_ORIGIN: fakes.origin, TANDEMIX_LOG: "info", TANDEMIX_BENCH_TRACE: "1" } }).start();
    let appPid = null;
    try {
      await waitFor("the main layout", async () => (await app.driver.executeScript("return document.getElementById('app-root')?.dataset.view")) === "app", { timeout: 30000 });
      for (const serverId of serverIds) {
        const answer = await app.invoke("mcp_connect_server", { deskId, serverId: String(serverId) });
        if (!answer.ok) throw new Error(`connect failed: ${answer.error}`);
      }
      appPid = descendants(app.driverProcess.pid).find((pid) => comm(pid).startsWith("quillmar-tandem"));
      const tree = [appPid, ...descendants(appPid)];
      const nodes = tree.filter((pid) => comm(pid) === "node" || comm(pid).startsWith("MainThread"));
      if (nodes.length < 3) log(`warning: ${nodes.length} server processes found (${tree.map(comm).join(", ")})`);
      const t0 = nowMs();
      process.kill(appPid, "SIGUSR1");
      const t1 = await waitGone(tree);
      product.push(t1 - t0);
    } finally {
      await app.stop();
    }
    const started = await startAndWait(WINDOW, [], process.env, [(l) => l.includes("bench-trace page-ready")]);
    const tree = [started.child.pid, ...descendants(started.child.pid)];
    const t0 = nowMs();
    started.child.kill("SIGUSR1");
    reference.push((await waitGone(tree)) - t0);
    log(`quit run ${i + 1}/${runs}: ${product.at(-1).toFixed(0)} vs ${reference.at(-1).toFixed(0)} ms`);
  }
  raw.quit = { product, reference };
  row("quit with three connected stdio servers, every child gone", median(product), median(reference), "ms", "≤ 2000 ms");
  rmSync(home, { recursive: true, force: true });
}

// ----- MCP tools/call -----

function mcpRoundTrips() {
  const calls = QUICK ? 300 : 1000;
  const runs = QUICK ? 1 : 3;
  const server = [NODE, EVERYTHING, "stdio"];
  const take = (out, what) => {
    if (out.status !== 0) throw new Error(`${what} failed: ${out.stderr}`);
    return JSON.parse(out.stdout.trim().split("\n").at(-1));
  };
  const ours = [];
  const bare = [];
  const sdk = [];
  for (let i = 0; i < runs; i++) {
    ours.push(...take(spawnSync(MCP_CLIENT, ["ours", String(calls), ...server], { encoding: "utf8" }), "our client"));
    bare.push(...take(spawnSync(MCP_CLIENT, ["bare", String(calls), ...server], { encoding: "utf8" }), "bare client"));
    sdk.push(...take(spawnSync(NODE, [path.join(ROOT, "bench", "whole", "mcp_sdk_client.mjs"), SDK, String(calls), ...server], { encoding: "utf8" }), "SDK client"));
    log(`MCP run ${i + 1}/${runs}: ours ${median(ours)} bare ${median(bare)} SDK ${median(sdk)} µs`);
  }
  raw.mcp = { ours, bare, sdk };
  row("MCP tools/call round trip (server-everything, stdio) vs bare client", median(ours), median(bare), "µs", "≤ 1.1×");
  row("MCP tools/call round trip vs official TypeScript SDK client", median(ours), median(sdk), "µs", "≤ 0.7×");
}

// ----- in-process (Google Benchmark) -----

function gbench(filter, extra = []) {
  // The application's own logging stays as shipped (info); it goes to a file.
  const logFile = path.join(RESULTS, "tandemix_bench.log");
  const fd = openSync(logFile, "a");
  const out = spawnSync(GBENCH, [`--benchmark_filter=${filter}`, "--benchmark_format=json", ...extra], {
    encoding: "utf8",
    maxBuffer: 64 << 20,
    stdio: ["ignore", "pipe", fd],
  });
  closeSync(fd);
  if (out.status !== 0) throw new Error(`tandemix_bench failed (see ${logFile})`);
  return JSON.parse(out.stdout).benchmarks;
}
const medianOf = (benchmarks, name) => {
  const b = benchmarks.find((x) => x.run_name === name && x.aggregate_name === "median") ?? benchmarks.find((x) => x.name === name);
  if (!b) throw new Error(`no figure for ${name}`);
  return b;
};

function inProcess() {
  const reps = QUICK ? 3 : 7;
  if (wanted("engine")) {
    const b = gbench("BM_EngineRound(InMemory|Sqlite)/5/", [`--benchmark_repetitions=${reps}`, "--benchmark_min_time=0.3"]);
    raw.engine = b;
    // A five-round turn over five: what the engine adds per round.
    row("engine overhead per round (fake provider, fake tool)", medianOf(b, "BM_EngineRoundInMemory/5/real_time").real_time / 5 / 1000, null, "ms", "≤ 2 ms", { ratio: false });
    row("  the same with the SQLite workspace store (each item committed)", medianOf(b, "BM_EngineRoundSqlite/5/real_time").real_time / 5 / 1000, null, "ms", "—", { ratio: false });
  }
  if (wanted("turns")) {
    const b = gbench("BM_MemoryOver1000ChatTurns");
    raw.turns = b;
    row("memory growth over 1,000 chat turns (loopback provider, fixture tool)", b[0].rss_growth_kb / 1024, null, "MB", "≤ 10 MB", { ratio: false });
  }
  if (wanted("items")) {
    const b = gbench("BM_(LoadChatItems|Sqlite3JsonCli)10k", [
      `--benchmark_repetitions=${reps}`,
      "--benchmark_enable_random_interleaving=true",
      "--benchmark_min_time=0.5",
    ]);
    raw.items = b;
    row("load_chat_message_items, 10,000 items, answer JSON complete vs sqlite3 -json",
      medianOf(b, "BM_LoadChatItems10k/real_time").real_time,
      medianOf(b, "BM_Sqlite3JsonCli10k/real_time").real_time, "ms", "≤ 1.0×");
  }
}

// ----- the table -----

function fmt(value, unit) {
  if (value === null || value === undefined || Number.isNaN(value)) return "—";
  const digits = unit === "µs" || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(digits)} ${unit}`;
}

function printTable() {
  const header = ["measure", "product (median)", "reference (median)", "ratio", "budget"];
  const body = rows.map((r) => [r.measure, fmt(r.product, r.unit), fmt(r.reference, r.unit), r.ratio ? `${r.ratio.toFixed(2)}×` : "—", r.budget]);
  const lines = [`| ${header.join(" | ")} |`, `|${header.map(() => "---").join("|")}|`, ...body.map((b) => `| ${b.join(" | ")} |`)];
  console.log(lines.join("\n"));
}

const cpu = (/model name\s*:\s*(.*)/.exec(readFileSync("/proc/cpuinfo", "utf8")) ?? [])[1] ?? "unknown";
const memGb = Math.round(Number(/MemTotal:\s+(\d+)/.exec(readFileSync("/proc/meminfo", "utf8"))[1]) / 1048576);
const nproc = spawnSync("nproc", { encoding: "utf8" }).stdout.trim();

const fakes = await new Fakes().start();
try {
  if (wanted("mcp")) mcpRoundTrips();
  inProcess();
  if (wanted("startup")) await startupAndMemory(fakes);
  if (wanted("invoke")) await invokeRoundTrip(fakes);
  if (wanted("quit")) await quitWithServers(fakes);
  if (wanted("toasts")) await toastPlacement(fakes);
} finally {
  await fakes.stop();
}
writeFileSync(path.join(RESULTS, "results.json"), JSON.stringify({ rows, raw, machine: { nproc, cpu, memGb } }, null, 1));
console.log(`\nMachine: ${nproc} CPUs, ${cpu}, ${memGb} GB${QUICK ? " (quick run)" : ""}\n`);
printTable();
