import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, flush } from "../test/fakeBridge";
import { conversations, desks, mcp, resetAll, session, ui } from "../stores";
import { emptyTranscript } from "../events/transcript";
import { startApp } from "./startup";
import { loginWithEmail, resetSessionLogic, signOut } from "./session";
import { STORAGE_KEY } from "./desks";

const user = { id: 1, email: "a@b.c", name: "A", displayName: "A", avatarUrl: null, onboardingCompleted: true };
const desk = (id: string, name = id) => ({
  id, name, description: null, category: "personal", integrations: "[]", theme: null, enrichedData: null,
  systemPrompt: null, position: 0, createdAt: "",
});

class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) { return this.data.get(k) ?? null; }
  setItem(k: string, v: string) { this.data.set(k, v); }
  removeItem(k: string) { this.data.delete(k); }
}

let bridge: FakeBridge;
let stop: () => void = () => {};
beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("localStorage", new MemoryStorage());
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
  resetAll();
  resetSessionLogic();
  bridge = new FakeBridge().install();
  bridge.answer("get_desks", [desk("desk-1", "Help Desk"), desk("desk-2", "Work")]);
  bridge.answer("mcp_list_servers", []).answer("mcp_get_all_server_statuses", {});
  bridge.answer("mcp_get_status", { connected: false, tools_count: 0, resources_count: 0, prompts_count: 0 });
  bridge.answer("mcp_auto_connect_desk_servers", []);
  bridge.answer("check_onboarding_status", "onboardingComplete");
});
afterEach(() => {
  stop();
  bridge.uninstall();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function start() {
  const app = startApp();
  stop = app.stop;
  return app;
}

describe("start-up", () => {
  it("restored user: desks and restore without waiting, then analytics → splash → status", async () => {
    bridge.answer("restore_session", user);
    await start().done;
    await flush(20);
    const names = bridge.names();
    // Neither waits for the other.
    expect(names.slice(0, 3)).toEqual(["get_desks", "restore_session", "log_desk_switch"]);
    const after = names.slice(names.indexOf("restore_session"));
    const events = after.filter((n) => ["track_analytics_event", "close_splashscreen", "check_onboarding_status"].includes(n));
    expect(events).toEqual(["track_analytics_event", "close_splashscreen", "check_onboarding_status"]);
    expect(bridge.analytics()).toEqual([["user_logged_in", { method: "session_restore" }]]);
    expect(session.get()).toMatchObject({ isAuthenticated: true, isInitialized: true, isLoading: false, onboarding: "onboardingComplete" });
  });

  it("the desk chain runs in order for the stored desk, each step even after a failure", async () => {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ activeDesk: { id: "desk-2" }, isExpanded: true, desks: [] }));
    bridge.reject("log_desk_switch", "Not authenticated").reject("mcp_get_status", "boom");
    bridge.answer("restore_session", null);
    await start().done;
    await flush(20);
    const chain = bridge.calls.filter((c) =>
      ["log_desk_switch", "mcp_list_servers", "mcp_get_all_server_statuses", "mcp_get_status", "mcp_auto_connect_desk_servers"].includes(c.cmd),
    );
    expect(chain.map((c) => c.cmd)).toEqual([
      "log_desk_switch", "mcp_list_servers", "mcp_get_all_server_statuses", "mcp_get_status", "mcp_auto_connect_desk_servers",
    ]);
    expect(chain.every((c) => c.args.deskId === "desk-2")).toBe(true);
    expect(desks.get().activeId).toBe("desk-2");
    expect(mcp.get()["desk-2"]).toMatchObject({ error: "boom", isLoading: false });
    expect(JSON.parse(localStorage.getItem(STORAGE_KEY)!).activeDesk.id).toBe("desk-2");
  });

  it.each([
    ["an onboarded user: the desk's chat first, then its tool servers", user, true],
    ["a user still onboarding: no chat opened", { ...user, onboardingCompleted: false }, false],
    ["no user: no chat opened", null, false],
  ] as const)("start-up order, %s", async (_, restoredUser, opensChat) => {
    bridge.hold("restore_session").answer("get_conversations_for_desk", []);
    bridge.answer("create_conversation_for_desk", { id: 5 }).answer("get_conversation", { id: 5, title: "New Chat", messageCount: 0 });
    bridge.answer("load_chat_message_items", []).answer("get_conversation_resources", []);
    const app = start();
    await flush(20);
    // The tool-server data waits for the sign-in state to settle.
    expect(bridge.count("mcp_list_servers")).toBe(0);
    bridge.resolve("restore_session", restoredUser);
    await app.done;
    await flush(20);
    const names = bridge.names();
    const order = names.filter((n) => ["log_desk_switch", "get_conversations_for_desk", "mcp_list_servers", "mcp_auto_connect_desk_servers"].includes(n));
    expect(order).toEqual([
      "log_desk_switch",
      ...(opensChat ? ["get_conversations_for_desk"] : []),
      "mcp_list_servers",
      "mcp_auto_connect_desk_servers",
    ]);
    expect(bridge.count("create_conversation_for_desk")).toBe(opensChat ? 1 : 0);
    expect(conversations.get().byDesk["desk-1"]?.openId ?? null).toBe(opensChat ? 5 : null);
  });

  it("the chat's list goes out beside the switch log; the tool servers wait for the log and the layout's first frame", async () => {
    const frames: Array<() => void> = [];
    vi.stubGlobal("document", { visibilityState: "visible" });
    vi.stubGlobal("requestAnimationFrame", (callback: () => void) => frames.push(callback));
    bridge.hold("log_desk_switch").answer("restore_session", user).answer("get_conversations_for_desk", []);
    bridge.answer("create_conversation_for_desk", { id: 5 }).answer("get_conversation", { id: 5, title: "New Chat", messageCount: 0 });
    const app = start();
    await flush(20);
    expect(bridge.count("get_conversations_for_desk")).toBe(1);
    bridge.resolve("log_desk_switch", null);
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.count("mcp_list_servers")).toBe(0);
    frames.forEach((frame) => frame());
    await vi.advanceTimersByTimeAsync(0);
    await app.done;
    expect(bridge.count("mcp_list_servers")).toBe(1);
    expect(bridge.count("mcp_auto_connect_desk_servers")).toBe(1);
  });

  it("no user: signed out and splash closed, no status asked", async () => {
    bridge.answer("restore_session", null);
    await start().done;
    await flush();
    expect(session.get()).toMatchObject({ isAuthenticated: false, isInitialized: true, isLoading: false });
    expect(bridge.count("close_splashscreen")).toBe(1);
    expect(bridge.count("check_onboarding_status")).toBe(0);
  });

  it("no desks: no chain", async () => {
    bridge.answer("get_desks", []).answer("restore_session", null);
    await start().done;
    await flush();
    expect(bridge.count("log_desk_switch")).toBe(0);
    expect(desks.get()).toMatchObject({ activeId: null, loaded: true });
  });

  it("the restore loses the 10 s race: signed out; a late user still signs in", async () => {
    bridge.hold("restore_session");
    start();
    await flush();
    expect(bridge.count("close_splashscreen")).toBe(0);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(session.get()).toMatchObject({ isAuthenticated: false, isInitialized: true });
    expect(bridge.count("close_splashscreen")).toBe(1);
    bridge.resolve("restore_session", user);
    await flush(20);
    expect(session.get().isAuthenticated).toBe(true);
    expect(bridge.count("close_splashscreen")).toBe(2);
  });

  it("a late user does not override a sign-in started meanwhile", async () => {
    bridge.hold("restore_session").hold("login");
    start();
    await vi.advanceTimersByTimeAsync(10_000);
    const attempt = loginWithEmail("b@b.c", "pw").catch(() => {});
    await flush();
    bridge.resolve("restore_session", user);
    await flush(20);
    expect(session.get().user).toBeNull();
    bridge.fail("login", "Invalid email or password");
    await attempt;
    expect(session.get()).toMatchObject({ isAuthenticated: false, isLoading: false });
  });

  it("a failed status counts as complete; sign-out reports the session length of an e-mail sign-in", async () => {
    bridge.answer("restore_session", null).reject("check_onboarding_status", "Query returned no rows").answer("login", user);
    await start().done;
    await loginWithEmail("a@b.c", "pw");
    await flush(20);
    expect(session.get().onboarding).toBe("onboardingComplete");
    vi.advanceTimersByTime(1234);
    await signOut();
    await flush();
    const out = bridge.analytics().find(([n]) => n === "user_logged_out");
    expect(out?.[1]).toEqual({ session_duration_ms: 1234 });
    expect(bridge.analytics()[0]).toEqual(["user_logged_in", { method: "email" }]);
  });

  it("a banner ends with its session: sign-out takes it down, and so does the next sign-in", async () => {
    bridge.answer("restore_session", user).answer("logout", null).answer("login", user);
    await start().done;
    const auth = { text: "An authentication error occurred. Please log in again.", detail: "Not authenticated" };
    ui.set((s) => ({ ...s, banner: auth }));
    await signOut();
    expect(ui.get().banner).toBeNull();
    // Raised while signed out (a session that ran out): it stays for the
    // sign-in screen, and ends with the next sign-in.
    ui.set((s) => ({ ...s, banner: { text: "Your session has expired. Please sign in again." } }));
    await flush();
    expect(ui.get().banner).not.toBeNull();
    await loginWithEmail("a@b.c", "pw");
    expect(ui.get().banner).toBeNull();
  });

  it("routes interaction events by conversation id, on screen or not", async () => {
    bridge.answer("restore_session", null);
    await start().done;
    conversations.set((s) => ({ ...s, transcripts: { 7: emptyTranscript(), 8: emptyTranscript() } }));
    bridge.emit("llm-content-received", { conversationId: 8, content: "for eight", interactionRound: 1, isFinal: true, thoughts: null });
    bridge.emit("llm-content-received", { conversationId: 99, content: "nobody", interactionRound: 1, isFinal: true, thoughts: null });
    const t = conversations.get().transcripts;
    expect(t[7].order).toHaveLength(0);
    expect(t[8].order).toHaveLength(1);
    expect(t[99]).toBeUndefined();
  });

  it("desk-updated of the active desk runs the chain again; of another desk only the list changes", async () => {
    bridge.answer("restore_session", null);
    await start().done;
    await flush(20);
    const before = bridge.count("log_desk_switch");
    bridge.emit("desk-updated", { ...desk("desk-2"), name: "Renamed" });
    await flush(20);
    expect(bridge.count("log_desk_switch")).toBe(before);
    expect(desks.get().desks[1].name).toBe("Renamed");
    bridge.emit("desk-updated", { ...desk("desk-1"), name: "Help Desk" });
    await flush(20);
    expect(bridge.count("log_desk_switch")).toBe(before + 1);
  });
});
