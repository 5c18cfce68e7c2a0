// Loopback fakes of every outside service the application reaches, on one
// port the test run chose: the GraphQL backend, the model APIs and the
// analytics and feedback sinks. The end-to-end build sends every outside
// address to this origin (TANDEMIX_TEST_ORIGIN), keeping each path.
import assert from "node:assert/strict";
import { createServer } from "node:http";

export const GOOD_PASSWORD = "correct horse battery";
export const GOOD_KEY = "sk-ant-e2e-good-key-0123456789";

const b64url = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");
// A token the application accepts until far in the future.
export const JWT = `${b64url({ alg: "HS256", typ: "JWT" })}.${b64url({ sub: "u-1", email: "ada@example.test", exp: 4102444800 })}.c2ln`;

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
  res.end(body);
}

// The Anthropic API's answer to a request without a valid key.
function refuseKey(res) {
  return json(res, 401, { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } });
}

export class Fakes {
  constructor() {
    this.requests = [];
    // Answers of the model API for chat turns, taken in order.
    this.chatScript = [];
    // Further answers by path prefix, added by a suite:
    // handlers["/prefix/"] = (req, res, url, body) => ...
    this.handlers = {};
  }

  async start() {
    this.server = createServer(async (req, res) => {
      const body = await readBody(req);
      this.requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      try {
        await this.route(req, res, body);
      } catch (error) {
        json(res, 500, { error: String(error) });
      }
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  stop() {
    if (!this.server) return Promise.resolve();
    const closed = new Promise((resolve) => this.server.close(() => resolve()));
    this.server.closeAllConnections();
    return closed;
  }

  async route(req, res, body) {
    const url = new URL(req.url, this.origin);
    for (const [prefix, handler] of Object.entries(this.handlers)) {
      if (url.pathname.startsWith(prefix)) return handler(req, res, url, body);
    }
    if (url.pathname === "/graphql") return this.graphql(res, JSON.parse(body || "{}"));
    if (url.pathname === "/anthropic/v1/messages") return this.anthropic(req, res, JSON.parse(body || "{}"));
    if (url.pathname === "/anthropic/v1/models") {
      if (req.headers["x-api-key"] !== GOOD_KEY) return refuseKey(res);
      return json(res, 200, { data: [{ type: "model", id: "claude-sonnet-4-5", display_name: "Claude Sonnet 4.5" }], has_more: false });
    }
    if (url.pathname.startsWith("/analytics") || url.pathname === "/feedback") return json(res, 200, { ok: true });
    json(res, 404, { error: `no fake for ${url.pathname}` });
  }

  graphql(res, request) {
    const { query = "", variables = {} } = request;
    if (query.includes("desktopLogin")) {
      if (variables.password !== GOOD_PASSWORD) return json(res, 200, { data: null, errors: [{ message: "Invalid credentials" }] });
      return json(res, 200, {
        data: {
          desktopLogin: {
            jwt: JWT,
            user: { id: "u-1", email: variables.email, firstName: "Ada", lastName: "Lovelace", role: "USER", organization: null },
          },
        },
      });
    }
    return json(res, 200, { data: null, errors: [{ message: "not faked" }] });
  }

  anthropic(req, res, request) {
    if (req.headers["x-api-key"] !== GOOD_KEY) return refuseKey(res);
    const next = this.chatScript.length && request.tools ? this.chatScript.shift() : null;
    if (typeof next === "function") return next(req, res, request);
    return this.anthropicReply(res, request, next ?? [anthropicText("Hello from the fake model.")]);
  }
}

// ----- Anthropic Messages content blocks and replies, for chat scripts -----

export const anthropicText = (text) => ({ type: "text", text });
export const anthropicToolUse = (id, name, input) => ({ type: "tool_use", id, name, input });

// Scripts one tool round: the model asks for `tool` (checked to be offered
// in the request), then answers `answer` once the tool's result came back.
Fakes.prototype.callThenAnswer = function callThenAnswer(tool, id, answer) {
  this.chatScript.push(
    (req, res, request) => {
      const offered = (request.tools ?? []).map((t) => t.name);
      assert.ok(offered.includes(tool), `the request offers ${tool} (${offered.join(", ")})`);
      return this.anthropicReply(res, request, [anthropicToolUse(id, tool, {})]);
    },
    (req, res, request) => this.anthropicReply(res, request, [anthropicText(answer)]),
  );
};

// One Messages API answer (the non-streaming form the application asks for),
// with the stop reason its content implies.
Fakes.prototype.anthropicReply = function anthropicReply(res, request, content) {
  return json(res, 200, {
    id: `msg_${Date.now()}`,
    type: "message",
    role: "assistant",
    model: request.model ?? "claude",
    content,
    stop_reason: content.some((c) => c.type === "tool_use") ? "tool_use" : "end_turn",
    stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 10 },
  });
};
