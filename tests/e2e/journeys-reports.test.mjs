// Journeys a user without an account takes in the real window, each against
// the loopback fakes: opening the tool-server catalogue (it needs an
// account, and nobody is signed out for asking), reporting an issue when
// the model's analysis of the report comes back as prose, and a chat turn
// whose model API fails with a server error or drops the connection.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { chatPage, shootBothSizes, skipOnboarding, startWithFakes, stopAll, useWithoutAccount, waitFor, settlePage } from "./harness.mjs";

function page(app) {
  const d = app.driver;
  return {
    ...chatPage(app),
    // The transcript's items with a failed turn's notice and its details.
    items: () =>
      d.executeScript(`
        return [...document.querySelectorAll('.transcript article')].map((a) => ({
          kind: a.className.replace('item item-', ''), status: a.dataset.status,
          text: [...a.querySelectorAll('.bubble, .meta, .notice')].map((e) => e.textContent.trim()).join(' '),
          notice: a.querySelector('.notice')?.firstChild?.textContent?.trim() ?? null,
          details: a.querySelector('.notice details .notice-detail-text')?.textContent ?? null,
        }));`),
    commands: () => d.executeScript("return (window.__tandemixTest?.commands ?? []).slice();"),
    idle: (timeout = 15000) => chatPage(app).idle(timeout),
  };
}

const shoot = (app, name) =>
  shootBothSizes(app, `journeys-${name}`, () => page(app).horizontalOverflow([".page", ".dialog"]));

// The webhook posts the fakes received, as parsed payloads.
const reports = (fakes) => fakes.requests.filter((r) => r.url === "/feedback" && r.method === "POST").map((r) => JSON.parse(r.body));

describe("journeys: catalogue, reports and failed turns without an account", () => {
  let fakes;
  let app;
  beforeEach(() => settlePage(app));

  before(async () => {
    ({ fakes, app } = await startWithFakes());
    const h = page(app);
    await useWithoutAccount(h, "Rory", "rory@example.test");
    await skipOnboarding(app, h);
    await h.waitText("nav[aria-label=Desks]", "Help Desk");
    await h.waitText("body", "Start a conversation in Help Desk");
  });

  after(() => stopAll(app, fakes));

  it("a model API answering HTTP 500, a gateway's 502 page, then dropping the connection, shows plain texts with the reason under Details, also after a reload", async () => {
    const h = page(app);
    const vendorBody = { type: "error", error: { type: "api_error", message: "Internal server error" } };
    const gatewayPage = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    const cases = [
      {
        name: "server-error",
        answer: (req, res) => {
          const text = JSON.stringify(vendorBody);
          res.writeHead(500, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
          res.end(text);
        },
        shown: "Claude had a problem answering (HTTP 500). Please try again.",
        reason: "Internal server error",
      },
      {
        name: "bad-gateway",
        answer: (req, res) => {
          res.writeHead(502, { "content-type": "text/html", "content-length": Buffer.byteLength(gatewayPage) });
          res.end(gatewayPage);
        },
        shown: "Claude had a problem answering (HTTP 502). Please try again.",
        reason: "502 Bad Gateway",
      },
      {
        name: "connection-dropped",
        answer: (req) => req.socket.destroy(),
        shown: "Could not reach Claude. Please check your connection.",
        reason: "Empty reply from server",
      },
    ];
    for (const [n, c] of cases.entries()) {
      fakes.handlers["/anthropic/v1/messages"] = c.answer;
      await h.send(`Question ${n + 1}: what went wrong?`);
      await waitFor(`the notice for ${c.name}`, async () => (await h.items()).some((i) => i.notice === c.shown), { timeout: 30000 });
      await h.idle();
      const items = await h.items();
      const notice = items.findLast((i) => i.kind === "system");
      assert.equal(notice.notice, c.shown);
      assert.ok(notice.details?.includes(c.reason), `the raw reason under Details: ${notice.details}`);
      const asked = items.findLast((i) => i.kind === "user");
      assert.match(asked.text, /No answer/, "the stored message got no answer");
      assert.doesNotMatch(asked.text, /Not sent/);
      // Details open on demand.
      await app.driver.executeScript("document.querySelectorAll('.notice details').forEach((d) => { d.open = true; })");
      await shoot(app, `turn-${c.name}`);
    }
    delete fakes.handlers["/anthropic/v1/messages"];

    // Loaded again from the store: the same texts, reasons and marks.
    await app.driver.navigate().refresh();
    await h.waitView("app");
    await h.openConversation("Question 1: what went wrong?");
    await waitFor("the stored turns", async () => (await h.items()).length === cases.length * 2, { timeout: 15000 });
    const items = await h.items();
    assert.deepEqual(items.map((i) => i.kind), cases.flatMap(() => ["user", "system"]));
    for (const [n, c] of cases.entries()) {
      const [asked, notice] = items.slice(n * 2, n * 2 + 2);
      assert.equal(notice.notice, c.shown, `${c.name} after a reload`);
      assert.ok(notice.details?.includes(c.reason), `${c.name}: the raw reason under Details after a reload: ${notice.details}`);
      assert.match(asked.text, /No answer/, `${c.name}: the stored message is marked after a reload`);
      assert.doesNotMatch(asked.text, /Not sent/);
    }
    await app.driver.executeScript("document.querySelectorAll('.notice details').forEach((d) => { d.open = true; })");
    await shoot(app, "turns-reloaded");
  });

  it("a report whose analysis comes back as prose is still sent; the words stay until a send succeeds", async () => {
    const h = page(app);
    await h.newChat();
    await h.waitText("body", "Start a conversation in Help Desk");
    // The analysis asks for the report tool; the model answers with text.
    let analyses = 0;
    fakes.handlers["/anthropic/v1/messages"] = (req, res, url, body) => {
      const request = JSON.parse(body || "{}");
      if (request.tool_choice) analyses += 1;
      return fakes.anthropicReply(res, request, [{ type: "text", text: "This looks like a search problem to me." }]);
    };
    // The first send finds the webhook down.
    let webhookDown = true;
    fakes.handlers["/feedback"] = (req, res) => {
      if (req.method === "POST" && webhookDown) {
        res.writeHead(503, { "content-type": "text/plain" });
        return res.end("down");
      }
      res.writeHead(200, { "content-type": "application/json" });
      res.end('{"ok":true}');
    };
    const words = "Search answers nothing since this morning.";
    await h.click("Report an Issue");
    // Before anything is sent the user learns where the report goes first.
    await h.waitText("[role=dialog] #report-hint", "Your report and this conversation are first analysed by a model on your own API key, then sent.");
    await shoot(app, "report-hint");
    await h.type("#report-text", words);
    await h.click("Send report");
    await h.waitText("[role=dialog]", "Failed to submit feedback. Please try again.", 60000);
    assert.equal(await app.driver.executeScript("return document.querySelector('#report-text').value"), words);
    // Closed and opened again: the words are still there.
    await h.click("Cancel");
    await h.waitGone("#report-text");
    await h.click("Report an Issue");
    assert.equal(await app.driver.executeScript("return document.querySelector('#report-text').value"), words);
    // The dialog has finished coming in, and a frame shows it, before it is
    // pictured.
    await waitFor("the dialog to show", () =>
      app.driver.executeScript("const d = document.querySelector('[role=dialog]'); return !!d && getComputedStyle(d).opacity === '1' && d.getAnimations().length === 0;"),
    );
    await app.driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
    await shoot(app, "report-kept");

    webhookDown = false;
    await h.click("Send report");
    await h.waitText("body", "Thanks, your report was sent.", 60000);
    assert.ok(analyses >= 2, "each send asked for the analysis");
    const sent = reports(fakes);
    assert.equal(sent.length, 2, "both sends reached the webhook");
    const last = sent.at(-1);
    assert.equal(last.userName, "Rory");
    assert.equal(last.userEmail, "rory@example.test");
    assert.equal(last.ticketName, "Bug Report");
    assert.ok(last.ticketDescription.startsWith(`### User Feedback\n${words}\n\n### Problem Summary\nThe automatic analysis failed: `), last.ticketDescription);
    assert.match(last.ticketDescription, /### Environment\n- App Version: .+\n- Platform: linux\n- User: Rory \(rory@example\.test\)/);
    // Sent: the next report starts empty.
    await h.waitGone("#report-text");
    await h.click("Report an Issue");
    assert.equal(await app.driver.executeScript("return document.querySelector('#report-text').value"), "");
    await h.click("Cancel");
    delete fakes.handlers["/anthropic/v1/messages"];
    delete fakes.handlers["/feedback"];
  });

  // Last: a catalogue that signed this user out would leave the other
  // journeys without a session.
  it("a user without an account opens the Catalogue: told it needs an account, still signed in", async () => {
    const h = page(app);
    await h.click("Tool servers");
    await h.click("Catalogue");
    await h.waitText(".page", "Sign in with an account to browse the catalogue.");
    await h.usableButton("Sign in", { within: "//*[contains(@class,'page')]" });
    assert.equal(await h.view(), "app", "still in the main layout");
    const commands = await h.commands();
    assert.ok(!commands.includes("logout"), `nobody was signed out (${commands.join(", ")})`);
    assert.equal(await h.text(".banner"), "", "no session banner");
    await shoot(app, "catalogue-no-account");
    // Still signed in after looking elsewhere and back.
    await h.click("My servers");
    await h.click("Catalogue");
    await h.waitText(".page", "Sign in with an account to browse the catalogue.");
    assert.equal(await h.view(), "app");
  });
});
