import { afterEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent, invoke, listen, listenerCount, setTransport, settle } from "./index";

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
