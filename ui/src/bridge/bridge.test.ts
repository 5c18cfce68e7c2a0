import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FailureFacts } from "../api/types";
import { Channel, dispatchEvent, invoke, listen, listenerCount, NativeRejection, setTransport, settle } from "./index";

describe("settle", () => {
  it.each([
    [{ ok: true, value: { a: 1 } }, { a: 1 }],
    [{ ok: true, value: null }, null],
    ['{"ok":true,"value":[1,2]}', [1, 2]],
  ])("resolves %j", (reply, value) => {
    expect(settle(reply)).toEqual(value);
  });

  it.each([
    [{ ok: false, error: "Command nope not found" }, "Command nope not found"],
    [{ ok: false, error: "" }, ""],
    [null, "Invalid reply from the native side"],
    [{ value: 1 }, "Invalid reply from the native side"],
  ])("rejects %j with the text as it stands", (reply, error) => {
    expect(() => settle(reply)).toThrow(error === "" ? undefined : error);
    try {
      settle(reply);
    } catch (thrown) {
      expect(thrown).toBe(error);
    }
  });
});

describe("a rejection with the failure's facts", () => {
  const failure: FailureFacts = { vendor: "gemini", step: "status", statusCode: 400, unreachable: false, reason: "invalid_key", exitStatus: null, signal: null };
  const text = "Gemini API error: API key not valid. Please pass a valid API key.";

  it.each([
    ["an object", { ok: false, error: text, failure }],
    ["its JSON text", JSON.stringify({ ok: false, error: text, failure })],
  ])("hands them on from %s, with the text as it stands", (_what, reply) => {
    let thrown: unknown;
    try {
      settle(reply);
    } catch (error) {
      thrown = error;
    }
    expect(thrown).toBeInstanceOf(NativeRejection);
    const rejection = thrown as NativeRejection;
    expect(rejection.reason).toBe(text);
    expect(rejection.failure).toEqual(failure);
    // Read as text, it is the text alone.
    expect(rejection.message).toBe(text);
    expect(String(rejection)).toBe(text);
    expect(`${rejection}`).toBe(text);
  });

  it.each([
    ["null", { ok: false, error: text, failure: null }],
    ["not an object", { ok: false, error: text, failure: "status" }],
  ])("rejects with the plain text when `failure` is %s", (_what, reply) => {
    expect(() => settle(reply)).toThrow(text);
    try {
      settle(reply);
    } catch (thrown) {
      expect(thrown).toBe(text);
    }
  });

  it("passes through invoke() whole", async () => {
    setTransport(async () => settle({ ok: false, error: text, failure }));
    try {
      await expect(invoke("execute_magic_operation")).rejects.toEqual(new NativeRejection(text, failure));
      await expect(invoke("execute_magic_operation")).rejects.toMatchObject({ reason: text, failure });
    } finally {
      setTransport(null);
    }
  });
});

describe("events", () => {
  const seen: string[] = [];
  afterEach(() => seen.splice(0));

  it("delivers to every listener of the name, and only that name", async () => {
    const a = vi.fn(), b = vi.fn(), other = vi.fn();
    const stopA = await listen("deep-link-login", a);
    const stopB = await listen("deep-link-login", b);
    await listen("deep-link-auth-success", other);
    dispatchEvent("deep-link-login", null);
    expect(a).toHaveBeenCalledWith(expect.objectContaining({ event: "deep-link-login", payload: null }));
    expect(b).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
    stopA();
    stopB();
    expect(listenerCount("deep-link-login")).toBe(0);
    dispatchEvent("deep-link-login", null);
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(1);
  });

  it("keeps delivering when one listener throws", async () => {
    const bad = vi.fn(() => {
      throw new Error("boom");
    });
    const good = vi.fn();
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    await listen("x", bad);
    await listen("x", good);
    dispatchEvent("x", { n: 1 });
    expect(good).toHaveBeenCalledWith(expect.objectContaining({ event: "x", payload: { n: 1 } }));
    spy.mockRestore();
  });
});

describe("invoke", () => {
  afterEach(() => setTransport(null));

  it.each([
    ["a native text", "Desk not found", "Desk not found"],
    ["an Error", new Error("boom"), "boom"],
    ["anything else", 42, "42"],
  ])("rejects %s as text", async (_what, thrown, text) => {
    setTransport(async () => {
      throw thrown;
    });
    await expect(invoke("get_desks")).rejects.toBe(text);
  });

  it("sends the name and an empty object by default", async () => {
    const seen: unknown[] = [];
    setTransport(async (cmd, args) => {
      seen.push([cmd, args]);
      return [1];
    });
    expect(await invoke("get_desks")).toEqual([1]);
    expect(seen).toEqual([["get_desks", {}]]);
  });
});

// The native path: WebKit's handler copies the message by the structured-clone
// rules when it is posted, and the native side reads that copy as JSON.
describe("invoke through the message handler", () => {
  const received: string[] = [];
  const handler = {
    postMessage(message: unknown): Promise<unknown> {
      received.push(JSON.stringify(structuredClone(message)));
      return Promise.resolve('{"ok":true,"value":null}');
    },
  };
  const host = globalThis as { window?: unknown };
  beforeEach(() => {
    host.window = { webkit: { messageHandlers: { tandemix: handler } } };
  });
  afterEach(() => {
    delete host.window;
    received.splice(0);
  });

  class Point {
    constructor(
      public x: number,
      public y: number,
    ) {}
    get sum(): number {
      return this.x + this.y;
    }
  }
  const channel = new Channel<unknown>(() => {});
  const holey: unknown[] = [1];
  holey[3] = undefined;
  const nullProto = Object.assign(Object.create(null) as Record<string, unknown>, { a: 1 });

  it.each([
    ["plain data", { deskId: "d1", ids: [1, 2.5, -0], flags: { on: true, off: null } }],
    ["holes, undefined and numbers JSON cannot spell", { list: holey, gone: undefined, n: NaN, inf: -Infinity }],
    ["an object without a prototype", { options: nullProto }],
    ["a Channel (its toJSON; the clone refuses its callback)", { rid: 7, onEvent: channel }],
    ["a Date", { at: new Date(Date.UTC(2024, 1, 2)) }],
    ["a class instance", { point: new Point(1, 2) }],
    ["a function and a Map", { fn: () => 1, map: new Map([["k", 1]]), list: [() => 1] }],
    ["deep nesting", { deep: JSON.parse("[".repeat(100) + "]".repeat(100)) as unknown }],
  ])("sends %s in its JSON form", async (_what, args) => {
    await invoke("some_command", args);
    expect(received).toEqual([JSON.stringify({ cmd: "some_command", args })]);
  });

  it("sends what the arguments held at the call", async () => {
    const args = { names: ["a"] };
    const pending = invoke("some_command", args);
    args.names.push("b");
    await pending;
    expect(received).toEqual(['{"cmd":"some_command","args":{"names":["a"]}}']);
  });

  it("rejects arguments that have no JSON form with JSON's own text", async () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    let expected = "";
    try {
      JSON.stringify(cyclic);
    } catch (error) {
      expected = (error as Error).message;
    }
    await expect(invoke("some_command", { cyclic })).rejects.toBe(expected);
    await expect(invoke("some_command", { big: 1n })).rejects.toMatch(/BigInt/);
    expect(received).toEqual([]);
  });
});
