import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, flush } from "../test/fakeBridge";
import { resetAll, session } from "../stores";
import { cancelGoogle, google, pollNow, resetSessionLogic, startGoogle } from "./session";

const user = { id: 1, email: "a@b.c", name: "A", onboardingCompleted: false };
let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  resetAll();
  resetSessionLogic();
  bridge = new FakeBridge().install();
  bridge.answer("check_onboarding_status", "needsFullOnboarding");
});
afterEach(() => {
  resetSessionLogic();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("Google sign-in", () => {
  it("polls every second, exchanges the first code exactly once and signs in", async () => {
    let polls = 0;
    bridge.answer("poll_oauth_code", () => (++polls >= 3 ? "code-1" : null)).answer("exchange_code_for_token", user);
    await startGoogle();
    expect(google.get().phase).toBe("polling");
    await vi.advanceTimersByTimeAsync(999);
    expect(bridge.count("poll_oauth_code")).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.count("poll_oauth_code")).toBe(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.count("poll_oauth_code")).toBe(3);
    expect(bridge.calls.filter((c) => c.cmd === "exchange_code_for_token").map((c) => c.args)).toEqual([{ code: "code-1" }]);
    await flush(20);
    expect(session.get().isAuthenticated).toBe(true);
    expect(bridge.analytics()).toContainEqual(["user_logged_in", { method: "google" }]);
  });

  it("skips ticks while a poll is in flight, and keeps polling after failures", async () => {
    bridge.hold("poll_oauth_code");
    await startGoogle();
    await vi.advanceTimersByTimeAsync(4000);
    expect(bridge.count("poll_oauth_code")).toBe(1);
    bridge.fail("poll_oauth_code", "boom");
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.count("poll_oauth_code")).toBe(2);
    bridge.resolve("poll_oauth_code", "");
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.count("poll_oauth_code")).toBe(3);
    expect(google.get().phase).toBe("polling");
  });

  it("deep-link auth success polls at once", async () => {
    bridge.answer("poll_oauth_code", null);
    await startGoogle();
    pollNow();
    await flush();
    expect(bridge.count("poll_oauth_code")).toBe(1);
  });

  it("cancel stops polling and calls nothing", async () => {
    bridge.answer("poll_oauth_code", null);
    await startGoogle();
    await vi.advanceTimersByTimeAsync(2000);
    const before = bridge.calls.length;
    cancelGoogle();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(bridge.calls.length).toBe(before);
    expect(google.get()).toEqual({ phase: "idle", error: null });
  });

  it("stops by itself after ten minutes", async () => {
    bridge.answer("poll_oauth_code", null);
    await startGoogle();
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    const count = bridge.count("poll_oauth_code");
    expect(google.get()).toEqual({ phase: "idle", error: "Google sign-in timed out. Please try again." });
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.count("poll_oauth_code")).toBe(count);
  });

  it.each([
    ["start fails", { start: "Failed to open browser: x" }, "Failed to start Google authentication."],
    ["exchange answers null", { exchange: null }, "Authentication failed. Please try again."],
    ["exchange rejects", { exchangeError: "PKCE verifier not found" }, "PKCE verifier not found"],
    ["exchange rejects empty", { exchangeError: "" }, "Failed to complete authentication. Please try again."],
  ])("%s", async (_n, setup: { start?: string; exchange?: unknown; exchangeError?: string }, shown) => {
    if (setup.start) bridge.reject("start_google_oauth", setup.start);
    bridge.answer("poll_oauth_code", "c");
    if ("exchange" in setup) bridge.answer("exchange_code_for_token", setup.exchange);
    if (setup.exchangeError !== undefined) bridge.reject("exchange_code_for_token", setup.exchangeError);
    await startGoogle();
    await vi.advanceTimersByTimeAsync(1000);
    await flush(10);
    expect(google.get()).toEqual({ phase: "idle", error: shown });
    expect(session.get().isAuthenticated).toBe(false);
  });
});
