// The desk form with a tool server, in the real window: the reference
// server (its HTTP transport on a loopback port) is tested in place,
// "Suggest settings" asks the loopback model fake for the desk's settings
// (the WorkspaceEnrich operation, answered through its forced tool), and
// Create makes the desk with the suggested fields and the server, which
// connects when the new desk opens. Once through onboarding's first-desk
// step, once through "New desk"; on the way, where focus starts on the
// sign-in screen and at the API-key step.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { anthropicToolUse, GOOD_KEY } from "./fakes.mjs";
import { chatPage, settlePage, shootBothSizes, startEverythingHttp, startWithFakes, stopAll, waitFor } from "./harness.mjs";

const shoot = (app, name) => shootBothSizes(app, `desk-form-${name}`, () => chatPage(app).horizontalOverflow([".dialog", ".onboarding-card"]));

const suggestionFor = (name) => ({
  deskName: name,
  deskCategory: "DEVELOPMENT",
  deskDescription: `Try the reference server's tools in ${name}.`,
  systemPrompt: "You are Tandemix, a helpful assistant. Always echo important IDs in your responses.",
  workflowStarters: [
    "List the tools this server offers",
    "Echo a short greeting back to me",
    "Show the sum of two and three",
    "Check the server's sample resources",
    "Get a tiny test image",
  ],
  contextKeys: [{ key: "resourceId", description: "The resource in use" }],
});

const activeDesk = (app) =>
  app.driver.executeScript("return document.querySelector('nav[aria-label=Desks] [aria-current=true]')?.innerText ?? ''");
const focused = (app) => app.driver.executeScript("return document.activeElement?.id ?? ''");
const value = (app, css) => app.driver.executeScript("return document.querySelector(arguments[0])?.value ?? null", css);

// The form scrolls inside its dialog (or card): each control is brought to
// the middle of the view before it is used.
async function centred(app, element) {
  await app.driver.executeScript("arguments[0].scrollIntoView({block: 'center'})", element);
  return element;
}
async function press(app, text) {
  const h = chatPage(app);
  await (await centred(app, await h.usableButton(text, { timeout: 60000 }))).click();
}
async function fill(app, css, text) {
  const element = await centred(app, await chatPage(app).find(css));
  await element.clear();
  await element.sendKeys(text);
}

// The server section of the desk form, filled with the reference server and
// tested; then "Suggest settings" fills the desk's fields.
// `written`: the form holds the user's own values (a saved desk's), which
// the suggestion leaves, offering its own in their place.
async function addTestedServerAndSuggest(app, everything, fakes, name, { submit = "Create desk", waits = "create the desk", starters = true, written = null } = {}) {
  const h = chatPage(app);
  fakes.suggestion = suggestionFor(name);
  await press(app, "Add a tool server");
  await waitFor("focus in the server's name", async () => (await focused(app)) === "server-name");
  await fill(app, "#server-name", "Everything");
  await (await centred(app, await h.find("input[name=server-kind]:not(:checked)"))).click();
  await fill(app, "#server-url", everything.url);
  // Untested, the desk waits, and so does the suggestion.
  assert.equal(await h.enabled(submit), false);
  assert.equal(await h.enabled("Suggest settings"), false);
  await h.waitText("body", `Test the tool server, or remove it, to ${waits}.`);
  await press(app, "Test connection");
  assert.match(await h.waitText("body", "Connection works:", 60000), /\d+ tools/);
  const asked = fakes.enrichRequests.length;
  await press(app, "Suggest settings");
  if (written) {
    await h.waitText(".suggestion-offer", "The suggestion has other values for the name and the description.", 30000);
    assert.equal(await value(app, "#desk-name"), written, "a name the user wrote stays");
    await shoot(app, "suggestion-offered");
    await press(app, "Use the suggested values");
  }
  await waitFor("the suggested name", async () => (await value(app, "#desk-name")) === name, { timeout: 30000 });
  assert.equal(fakes.enrichRequests.length, asked + 1);
  // What the model was told: the server and the tools the test found.
  const told = JSON.stringify(fakes.enrichRequests.at(-1).messages);
  assert.match(told, /Server Name: Everything/);
  assert.match(told, /- echo: /);
  assert.equal(await value(app, "#desk-category"), "development");
  assert.equal(await value(app, "#desk-description"), fakes.suggestion.deskDescription);
  assert.equal(await value(app, "#desk-prompt"), fakes.suggestion.systemPrompt);
  if (starters) {
    assert.equal(await value(app, "#desk-starters"), fakes.suggestion.workflowStarters.join("\n"));
    assert.equal(await value(app, "#desk-keys"), "resourceId");
  }
}

// The desk as stored, its server connected, the starters in its empty
// conversation.
async function checkCreatedDesk(app, everything, name) {
  const h = chatPage(app);
  await waitFor(`${name} to be active`, async () => (await activeDesk(app)).includes(name), { timeout: 30000 });
  const desk = (await app.invoke("get_desks")).value.find((d) => d.name === name);
  assert.ok(desk, `${name} is stored`);
  const suggestion = suggestionFor(name);
  assert.equal(desk.category, "development");
  assert.equal(desk.description, suggestion.deskDescription);
  assert.equal(desk.systemPrompt, suggestion.systemPrompt);
  assert.deepEqual(JSON.parse(desk.enrichedData), { workflowStarters: suggestion.workflowStarters, contextKeys: ["resourceId"] });
  const servers = (await app.invoke("mcp_list_servers", { deskId: desk.id })).value;
  assert.deepEqual(servers.map((s) => [s.name, s.url]), [["Everything", everything.url]]);
  await h.waitText(".transcript", "List the tools this server offers");
  await h.waitText(".header", "1 server ·", 60000);
  await shoot(app, `${name.toLowerCase().replace(" ", "-")}-chat`);
  await h.click("Tool servers");
  await h.waitText("[data-server='Everything'] .server-status", "Connected ·", 60000);
}

describe("the desk form's tool server and suggested settings", () => {
  let fakes;
  let app;
  let everything;

  before(async () => {
    everything = await startEverythingHttp();
    ({ fakes, app } = await startWithFakes({
      script(fakes) {
        // WorkspaceEnrich forces its tool: the fake answers through it with
        // the suite's current suggestion; other requests as before.
        fakes.enrichRequests = [];
        const answer = fakes.anthropic.bind(fakes);
        fakes.anthropic = (req, res, request) => {
          if ((request.tools ?? []).some((t) => t.name === "enrich_workspace")) {
            fakes.enrichRequests.push(request);
            return fakes.anthropicReply(res, request, [anthropicToolUse("toolu_enrich", "enrich_workspace", fakes.suggestion)]);
          }
          return answer(req, res, request);
        };
      },
    }));
  });

  beforeEach(() => settlePage(app));
  after(() => stopAll(app, everything, fakes));

  it("onboarding's first desk: a tested server, suggested settings, created with the server connected", async () => {
    const h = chatPage(app);
    await h.waitView("signin");
    // The sign-in screen starts in its first empty field, and says what its
    // disabled "Sign in" waits for.
    await waitFor("focus in the e-mail field", async () => (await focused(app)) === "signin-email");
    assert.equal(await h.enabled("Sign in"), false);
    await h.waitText("body", "Enter your e-mail address and your password to sign in.");
    await h.click("Use without an account");
    await h.type("#local-name", "Dana");
    await h.type("#signin-email", "dana@example.test");
    await h.click("Continue");
    await h.waitView("onboarding");
    await h.waitText("body", "Environment Ready");
    await h.click("Continue");
    await h.type("#display-name", "Dana");
    await h.click("Continue");
    await h.click("Skip");
    await h.waitText("body", "Add your API key");
    await waitFor("focus in the API key", async () => (await focused(app)) === "api-key");
    await h.type("#api-key", GOOD_KEY);
    await h.click("Verify and continue");
    await h.waitText("body", "Create your first desk");

    await addTestedServerAndSuggest(app, everything, fakes, "Echo Lab");
    await shoot(app, "onboarding-suggested");
    await press(app, "Create desk");
    await h.waitView("app", 30000);
    // The user goes on in the new desk's message input, not on the page body.
    await waitFor("focus in the message input", async () => (await focused(app)) === "message-input", { timeout: 30000 });
    await checkCreatedDesk(app, everything, "Echo Lab");
    await shoot(app, "onboarding-created");
  });

  it("New desk: a tested server, suggested settings, created with the server connected", async () => {
    const h = chatPage(app);
    await h.click("New desk");
    await h.find("[role=dialog] #desk-name");
    await addTestedServerAndSuggest(app, everything, fakes, "Sum Studio");
    // A changed server value needs a new test before the desk can be made.
    await fill(app, "#server-name", "Everything again");
    await waitFor("Create to wait for a test", async () => !(await h.enabled("Create desk")));
    await fill(app, "#server-name", "Everything");
    await press(app, "Test connection");
    await h.waitText("[role=dialog]", "Connection works:", 60000);
    await shoot(app, "new-desk-suggested");
    await press(app, "Create desk");
    await h.waitGone("[role=dialog]");
    await checkCreatedDesk(app, everything, "Sum Studio");
    await shoot(app, "new-desk-created");
  });

  it("Desk settings: a tested server joins the desk, and suggested settings fill its fields", async () => {
    const h = chatPage(app);
    // The row's menu button shows while the row holds focus.
    await (await h.find('nav[aria-label=Desks] button.row-btn[title="Sum Studio"]')).click();
    await h.click("Actions for Sum Studio");
    await h.click("Desk settings");
    await h.find("[role=dialog] #desk-name");
    await addTestedServerAndSuggest(app, everything, fakes, "Sum Studio Plus", { submit: "Save", waits: "save", starters: false, written: "Sum Studio" });
    // What a desk's record keeps from its creation is not offered here.
    assert.equal(await value(app, "#desk-starters"), null);
    await press(app, "Save");
    await h.waitGone("[role=dialog]");
    await h.waitText("nav[aria-label=Desks]", "Sum Studio Plus");
    const desk = (await app.invoke("get_desks")).value.find((d) => d.name === "Sum Studio Plus");
    assert.equal(desk.description, suggestionFor("Sum Studio Plus").deskDescription);
    const servers = (await app.invoke("mcp_list_servers", { deskId: desk.id })).value;
    assert.equal(servers.length, 2);
    await h.click("Tool servers");
    await waitFor("both servers connected", async () =>
      (await app.driver.executeScript("return [...document.querySelectorAll('[data-server] .server-status')].map((e) => e.innerText)"))
        .filter((t) => t.startsWith("Connected ·")).length === 2, { timeout: 60000 });
  });
});
