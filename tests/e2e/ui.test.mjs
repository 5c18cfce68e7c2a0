// The web interface in the real window: sign-in, use without an account,
// onboarding, the main layout, desks, chat layout rules and screenshots at
// both sizes in both themes. Every outside address goes to loopback fakes on
// a port this run chose (TANDEMIX_TEST_ORIGIN, honoured by test builds).
import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { onboard, pageOf, shootBothSizes, signInByEmail, sleep, startApp, startWithFakes, stopAll, useWithoutAccount, waitFor, settlePage } from "./harness.mjs";
import { GOOD_KEY, GOOD_PASSWORD } from "./fakes.mjs";

// ----- page helpers -----

function ui(app) {
  const d = app.driver;
  const h = {
    ...pageOf(app, { textTimeout: 15000 }),
    // No element that holds the layout scrolls sideways.
    async horizontalOverflow() {
      return d.executeScript(`
        const out = [];
        if (document.documentElement.scrollWidth > window.innerWidth) out.push("document " + document.documentElement.scrollWidth);
        for (const el of document.querySelectorAll(".app, .sidebar, .main, .header, .body, .transcript, .page, .composer, .fullscreen, .auth-card, .onboarding-card")) {
          const style = getComputedStyle(el);
          if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== "auto" && style.overflowX !== "scroll")
            out.push(el.className + " " + el.scrollWidth + ">" + el.clientWidth);
          if (el.scrollWidth > el.clientWidth + 1 && (el.classList.contains("transcript") || el.classList.contains("page")))
            out.push(el.className + " scrolls " + el.scrollWidth + ">" + el.clientWidth);
        }
        return out;`);
    },
    async inView(css) {
      return d.executeScript(
        `const el = document.querySelector(arguments[0]); if (!el) return false;
         const r = el.getBoundingClientRect();
         return r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;`,
        css,
      );
    },
  };
  return h;
}

const shoot = (app, name, theme) => shootBothSizes(app, `${name}-${theme}`, () => ui(app).horizontalOverflow());

describe("web interface", () => {
  let fakes;
  let app;
  beforeEach(() => settlePage(app));
  let home;

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    home = app.home;
  });

  after(() => stopAll(app, fakes));

  // The window as each step left it, for review.
  let step = 0;
  afterEach(async () => {
    step += 1;
    try {
      await app.screenshot(`step-${String(step).padStart(2, "0")}`);
    } catch {
      // the window may be gone
    }
  });

  it("shows the sign-in screen on a fresh start, with no horizontal scroll", async () => {
    const h = ui(app);
    await h.waitView("signin");
    await h.find("#signin-email");
    await waitFor("main to be visible", async () => (await app.driver.executeScript("return document.visibilityState")) === "visible");
    await shoot(app, "signin", "light");
  });

  it("signs in by e-mail: a wrong password is shown as sent, the right one leads to onboarding", async () => {
    const h = ui(app);
    await signInByEmail(h, "ada@example.test", "wrong password");
    await h.find("[role=alert]");
    assert.equal(await app.driver.executeScript("return document.querySelector('[role=alert]').innerText"), "Invalid email or password");
    await signInByEmail(h, "ada@example.test", GOOD_PASSWORD);
    await h.waitView("onboarding");
    const login = fakes.requests.find((r) => r.url === "/graphql" && r.body.includes(GOOD_PASSWORD));
    assert.ok(login, "the backend fake saw the sign-in");
  });

  it("onboarding: a bad key is refused, a good key reaches the main layout with the Help Desk", async () => {
    const h = ui(app);
    // The backend named the user, so onboarding starts at the tutorial.
    await onboard(h, null, async (hh) => {
      await hh.type("#api-key", "sk-ant-e2e-bad-key-00000000000");
      await hh.click("Verify and continue");
      await hh.find("#key-error");
      assert.equal(
        await app.driver.executeScript("return document.querySelector('#key-error').innerText"),
        "API key validation failed. Please check your key and try again.",
      );
      await hh.type("#api-key", GOOD_KEY);
      await hh.click("Verify and continue");
    });
    await waitFor("the Help Desk in the sidebar", async () =>
      (await app.driver.executeScript("return document.querySelector('nav[aria-label=Desks]')?.innerText ?? ''")).includes("Help Desk"),
    );
    await h.waitText("body", "Start a conversation in Help Desk");
    assert.ok(await h.inView("#message-input"), "the message input is on screen");
    await shoot(app, "main-help-desk", "light");
  });

  it("creates a desk that becomes the active one", async () => {
    const h = ui(app);
    await h.click("New desk");
    await h.type("#desk-name", "Research");
    await h.type("#desk-description", "Papers and notes");
    await h.click("Create desk");
    await waitFor("Research to be active", async () => {
      const current = await app.driver.executeScript(
        "return document.querySelector('nav[aria-label=Desks] [aria-current=true]')?.innerText",
      );
      return current?.includes("Research");
    });
    await h.waitText("body", "Start a conversation in Research");
    await h.find(".header h1");
    assert.equal(await app.driver.executeScript("return document.querySelector('.header h1').innerText"), "Research");
  });

  it("keeps the first visible item in place while events arrive scrolled up", async () => {
    const h = ui(app);
    await h.find(".transcript");
    const open = await app.invoke("get_desks");
    const research = open.value.find((d) => d.name === "Research");
    const list = await app.invoke("get_conversations_for_desk", { deskId: research.id });
    const conversation = list.value.find((c) => c.title === "New Chat");
    const deliver = (count, from) =>
      app.driver.executeScript(
        `for (let i = 0; i < arguments[1]; i++)
           window.__TANDEMIX_BRIDGE__.deliver("llm-content-received", JSON.stringify({
             type: "llm-content-received", conversationId: arguments[0], content: "Line " + (arguments[2] + i) + "\\n\\nSome text that takes a little room in the transcript.",
             interactionRound: 1, isFinal: false, thoughts: null }));`,
        conversation.id,
        count,
        from,
      );
    await deliver(40, 0);
    await h.setSize(800, 600);
    await waitFor("40 items", async () => (await app.driver.executeScript("return document.querySelectorAll('.transcript article').length")) === 40);
    // At the bottom the view follows, once the resize has been laid out.
    const gap = () =>
      app.driver.executeScript("const t = document.querySelector('.transcript'); return t.scrollHeight - t.scrollTop - t.clientHeight;");
    await waitFor("the view to follow the end", async () => (await gap()) <= 48, { timeout: 3000 }).catch(async () =>
      assert.fail(`follows the end (${await gap()})`),
    );
    // Scrolled up, the first visible item keeps its offset.
    const probe = `
      const t = document.querySelector('.transcript');
      const top = t.getBoundingClientRect().top;
      for (const a of t.querySelectorAll('article')) {
        const r = a.getBoundingClientRect();
        if (r.bottom > top) return [a.dataset.id, Math.round(r.top - top)];
      }
      return null;`;
    await app.driver.executeScript("document.querySelector('.transcript').scrollTop = 600; document.querySelector('.transcript').dispatchEvent(new Event('scroll'));");
    await sleep(200);
    const first = await app.driver.executeScript(probe);
    await deliver(5, 40);
    await waitFor("45 items", async () => (await app.driver.executeScript("return document.querySelectorAll('.transcript article').length")) === 45);
    // The new items settle their size after they show, and the view keeps
    // the anchor as they do.
    const kept = JSON.stringify(first);
    await waitFor("the first visible item in its place", async () => JSON.stringify(await app.driver.executeScript(probe)) === kept).catch(async () =>
      assert.deepEqual(await app.driver.executeScript(probe), first),
    );
    const jump = await h.usableButton("Jump to latest (5)");
    assert.ok(jump);
    assert.deepEqual(await h.horizontalOverflow(), []);
    await app.screenshot("transcript-scrolled-light-800x600");
    await jump.click();
    await waitFor("the view back at the end", async () =>
      (await app.driver.executeScript(
        "const t = document.querySelector('.transcript'); return t.scrollHeight - t.scrollTop - t.clientHeight;",
      )) <= 48,
    );
    await h.setSize(1200, 800);
  });

  it("a catalogue the backend answered without it names what came back, never a network error, and offers Try again", async () => {
    const h = ui(app);
    const d = app.driver;
    const gatewayPage = "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>";
    const cases = [
      ["a GraphQL error with a 200", 200, "application/json", JSON.stringify({ data: null, errors: [{ message: "Internal error while listing servers" }] }), "(the server answered with an error)", "Internal error while listing servers"],
      ["a GraphQL error with a 500", 500, "application/json", JSON.stringify({ data: null, errors: [{ message: "Internal error while listing servers" }] }), "(the server answered HTTP 500)", "Internal error while listing servers"],
      ["a gateway's 502 page", 502, "text/html", gatewayPage, "(the server answered HTTP 502)", "Invalid response"],
      ["a 503", 503, "text/plain", "Service Unavailable", "(the server answered HTTP 503)", "Invalid response"],
    ];
    let reply = null;
    fakes.handlers["/graphql"] = (req, res, url, body) => {
      const request = JSON.parse(body || "{}");
      if (!String(request.query ?? "").includes("globalServers")) return fakes.graphql(res, request);
      res.writeHead(reply.status, { "content-type": reply.type, "content-length": Buffer.byteLength(reply.body) });
      res.end(reply.body);
    };
    try {
      await h.click("Tool servers");
      for (const [what, status, type, body, shown, native] of cases) {
        reply = { status, type, body };
        // The catalogue is asked each time its tab opens.
        await h.click("My servers");
        await h.click("Catalogue");
        const note = await waitFor(`the catalogue's failure for ${what}`, async () => {
          const text = await d.executeScript("return document.querySelector('.page .server-failure')?.innerText ?? ''");
          return text.includes("The catalogue could not be loaded") ? text : null;
        });
        assert.ok(note.includes(`The catalogue could not be loaded ${shown}. Please try again later.`), `${what}: ${note}`);
        assert.ok(!note.includes("network error"), `${what}: ${note}`);
        const failure = await h.find(".page .server-failure");
        await (await failure.findElement({ css: "summary" })).click();
        assert.ok((await failure.getText()).includes(native), `${what}: the native text under Details: ${await failure.getText()}`);
        if (status === 502) await shoot(app, "catalogue-502", "light");
      }
      // The backend answers again (an empty catalogue): "Try again" asks
      // anew, in place.
      const empty = JSON.stringify({ data: { globalServers: [] } });
      reply = { status: 200, type: "application/json", body: empty };
      await h.click("Try again", { within: "//*[contains(@class,'page')]" });
      await h.waitGone(".page .server-failure");
      await h.waitText(".page", "No servers match.");
    } finally {
      delete fakes.handlers["/graphql"];
    }
  });

  it("settings show the keys, the version and the environment", async () => {
    const h = ui(app);
    await h.click("Settings");
    await h.waitText("body", "Key set");
    const env = await app.invoke("get_environment");
    await h.find("[data-key=environment]");
    const shown = await app.driver.executeScript("return document.querySelector('[data-key=environment]').innerText");
    assert.ok(shown.startsWith(env.value.environment), shown);
    await shoot(app, "settings", "light");
  });

  it("signs out, then uses the application without an account and comes back the same way", async () => {
    const h = ui(app);
    await h.click("Sign out");
    await useWithoutAccount(h, "Grace", "grace@example.test");
    await onboard(h, "Grace", async (hh) => {
      // The key saved during the first onboarding is still there.
      await hh.waitText("body", "Key saved:");
      await hh.click("Continue");
    });
    await h.waitText("body", "Help Desk");
    await h.click("Settings");
    await h.click("Sign out");
    await useWithoutAccount(h, "Someone else", "grace@example.test");
    await h.waitView("app");
    const user = await app.invoke("get_current_user");
    assert.equal(user.value.email, "grace@example.test");
    assert.equal(user.value.name, "Grace");
  });

  it("reopens in the dark theme where it left off, screenshots at both sizes", async () => {
    await app.stop();
    app = await startApp(fakes, { home, env: { GTK_THEME: "Adwaita:dark" } });
    const h = ui(app);
    await h.waitView("app", 30000);
    const dark = await app.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches");
    if (!dark) console.log("the web view did not report a dark colour scheme");
    const theme = dark ? "dark" : "light-fallback";
    await h.waitText("body", "Help Desk");
    await shoot(app, "main-help-desk", theme);
    await h.click("Settings");
    await h.waitText("body", "Key set");
    await shoot(app, "settings", theme);
    await h.click("Sign out");
    await h.waitView("signin");
    await shoot(app, "signin", theme);
    await useWithoutAccount(h, "Linus", "linus@example.test");
    await h.waitView("onboarding");
    await h.waitText("body", "Environment Ready");
    await shoot(app, "onboarding", theme);
  });
});
