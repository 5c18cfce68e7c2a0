import { describe, expect, it } from "vitest";
import { Channel, dispatchEvent, listen, wireArgs } from "./index";

describe("progress channels", () => {
  it("delivers a bridge:channel event to the channel it names, in order", async () => {
    const got: unknown[] = [];
    const other: unknown[] = [];
    const channel = new Channel<unknown>((m) => got.push(m));
    const bystander = new Channel<unknown>((m) => other.push(m));
    const heard: unknown[] = [];
    const stop = await listen("bridge:channel", (e) => heard.push(e.payload));
    dispatchEvent("bridge:channel", { id: channel.id, message: { event: "Started", data: { contentLength: 10 } } });
    dispatchEvent("bridge:channel", { id: channel.id, message: { event: "Progress", data: { chunkLength: 4 } } });
    expect(got).toEqual([
      { event: "Started", data: { contentLength: 10 } },
      { event: "Progress", data: { chunkLength: 4 } },
    ]);
    expect(other).toEqual([]);
    expect(heard).toEqual([]);
    stop();
    bystander.close();
    channel.close();
  });

  it.each([null, {}, { id: "1", message: 1 }, { id: 987654, message: 1 }])("ignores %j", (payload) => {
    const got: unknown[] = [];
    const channel = new Channel<unknown>((m) => got.push(m));
    expect(() => dispatchEvent("bridge:channel", payload)).not.toThrow();
    expect(got).toEqual([]);
    channel.close();
  });

  it("drops messages for a closed channel", () => {
    const got: unknown[] = [];
    const channel = new Channel<unknown>((m) => got.push(m));
    channel.close();
    dispatchEvent("bridge:channel", { id: channel.id, message: "late" });
    expect(got).toEqual([]);
  });

  it("goes to the native side as its id text, inside plain JSON arguments", () => {
    const channel = new Channel<unknown>(() => {});
    const sent = wireArgs({ rid: 7, onEvent: channel });
    expect(sent).toEqual({ rid: 7, onEvent: `__CHANNEL__:${channel.id}` });
    expect(() => structuredClone(sent)).not.toThrow();
    expect(() => structuredClone({ onEvent: channel })).toThrow();
    channel.close();
  });
});
