import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { mcp, resetAll } from "../stores";
import { emptyDeskMcp, statusChip } from "../events/mcp";
import type { FailureFacts } from "../api/types";
import { addServer, connectServer, deleteServer, serverFailure, updateServer } from "./servers";
import { applyStatusEvent, loadDeskMcp } from "./desks";
import { buildServerConfig, emptyForm } from "./serverConfig";

let bridge: FakeBridge;
const config = buildServerConfig({ ...emptyForm(), name: "files", packageName: "@acme/files@1.0.0" });
const LOAD = ["mcp_list_servers", "mcp_get_all_server_statuses", "mcp_get_status"];

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  resetAll();
  mcp.set({ d1: emptyDeskMcp() });
  bridge = new FakeBridge().install();
  bridge
    .answer("mcp_list_servers", [])
    .answer("mcp_get_all_server_statuses", {})
    .answer("mcp_get_status", { connected: false, tools_count: 0, resources_count: 0, prompts_count: 0 })
    .answer("mcp_add_server", { id: 7, name: "files" })
    .answer("mcp_connect_server", { connected: true, tools_count: 2, resources_count: 0, prompts_count: 0 });
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("server actions", () => {
  it("adds, loads the desk's data, then connects the new server by its id as text", async () => {
    await addServer("d1", config);
    const names = bridge.names();
    expect(names[0]).toBe("mcp_add_server");
    expect(bridge.calls[0].args).toEqual({ deskId: "d1", config });
    expect(names.slice(1, 4).sort()).toEqual([...LOAD].sort());
    const connect = bridge.calls.find((c) => c.cmd === "mcp_connect_server");
    expect(connect?.args).toEqual({ deskId: "d1", serverId: "7" });
    expect(names.indexOf("mcp_connect_server")).toBeGreaterThan(3);
  });

  it("keeps the added server when its first connect fails", async () => {
    bridge.reject("mcp_connect_server", "spawn npx ENOENT");
    await expect(addServer("d1", config)).resolves.toMatchObject({ id: 7 });
    expect(bridge.count("mcp_get_all_server_statuses")).toBe(2);
  });

  it.each([
    { connected: true, want: ["mcp_disconnect_server", "mcp_update_server", "mcp_connect_server", ...LOAD] },
    { connected: false, want: ["mcp_update_server", ...LOAD] },
  ])("update with connected=$connected", async ({ connected, want }) => {
    await updateServer("d1", 7, config, connected);
    const names = bridge.names();
    expect(names.slice(0, want.length - 3)).toEqual(want.slice(0, want.length - 3));
    expect(names.slice(want.length - 3).sort()).toEqual([...LOAD].sort());
    expect(bridge.calls.find((c) => c.cmd === "mcp_update_server")?.args).toEqual({ serverId: 7, config });
  });

  it("reloads the desk even when a delete is refused, and reports the refusal", async () => {
    bridge.reject("mcp_delete_server", "Server not found");
    await expect(deleteServer("d1", 9)).rejects.toMatchObject({ reason: "Server not found" });
    expect(bridge.calls[0].args).toEqual({ serverId: 9, deskId: "d1" });
    expect(bridge.count("mcp_list_servers")).toBe(1);
  });
});

describe("a snapshot of the states and the events around it", () => {
  const event = (server_id: string, status: "Connecting" | "Error") =>
    applyStatusEvent({ desk_id: "d1", server_id, server_name: `s${server_id}`, status, tools: null, resources: null, prompts: null, error: status === "Error" ? "HTTP 404" : null, failure: null });
  const stored = (server_id: string, status: string) => ({ server_id, status, error: status === "Error" ? "HTTP 404" : null, capabilities: null, failure: null });

  it.each([
    ["a connect's refresh", () => connectServer("d1", 7)],
    ["a load of the desk's data", () => loadDeskMcp("d1")],
  ])("%s keeps what an event said after it asked, and takes its own word for the rest", async (_name, load) => {
    // Server 7 was announced before the snapshot asked: the snapshot is newer.
    event("7", "Connecting");
    bridge.hold("mcp_get_all_server_statuses");
    const done = load();
    await vi.waitFor(() => expect(bridge.count("mcp_get_all_server_statuses")).toBe(1));
    // Server 8 starts connecting after the read but before its reply lands.
    event("8", "Connecting");
    bridge.resolve("mcp_get_all_server_statuses", { "7": stored("7", "Error") });
    await done;
    const desk = mcp.get().d1;
    expect(desk.statuses["7"].status).toBe("Error");
    expect(desk.statuses["8"].status).toBe("Connecting");
    expect(statusChip(desk)).toEqual({ text: "1 connecting · 1 failed", tone: "warn" });
    // The next snapshot asked after that event takes the native word again.
    const again = connectServer("d1", 8);
    await vi.waitFor(() => expect(bridge.count("mcp_get_all_server_statuses")).toBe(2));
    bridge.resolve("mcp_get_all_server_statuses", { "7": stored("7", "Error"), "8": stored("8", "Error") });
    await again;
    expect(statusChip(mcp.get().d1)).toEqual({ text: "2 servers failed", tone: "error" });
  });
});

describe("connection failures as sentences", () => {
  const facts = (patch: Partial<FailureFacts>): FailureFacts => ({ vendor: null, step: "handshake", statusCode: null, unreachable: false, reason: null, exitStatus: null, signal: null, ...patch });
  const reason = "the native text, kept as the detail";
  // Worded from the facts of the Error status, never from the text.
  it.each([
    [facts({ step: "start" }), "Could not start Broken."],
    [facts({ statusCode: 404 }), "Could not connect to Broken: the server answered HTTP 404."],
    [facts({ step: "request", unreachable: true }), "Could not reach Broken. Check its address and your connection."],
    [facts({}), "Could not connect to Broken."],
    [facts({ step: "check" }), "Broken connected but does not answer properly."],
    [facts({ step: "discover" }), "Broken connected but its tools could not be listed."],
    // What the exchange named comes before the status it came with.
    [facts({ statusCode: 200, reason: "cut_off" }), "Broken's answer was cut off before it ended. Please try again."],
    [facts({ statusCode: 503, reason: "cut_off" }), "Broken's answer was cut off before it ended. Please try again."],
    [facts({ step: "request", unreachable: true, reason: "timeout", exitStatus: null, signal: null }), "Broken took too long to answer. Please try again."],
    [facts({ step: "check", reason: "timeout" }), "Broken took too long to answer. Please try again."],
    [facts({ statusCode: 302, reason: "not_vendor" }), "Could not reach Broken: something on the network answered in its place (HTTP 302). Check its address and your connection."],
    [facts({ reason: "not_vendor" }), "Could not reach Broken: something on the network answered in its place. Check its address and your connection."],
    // A process or session that ended, by how it ended: after it connected,
    // or while it was still connecting.
    [facts({ step: "other", reason: "stopped", exitStatus: 3 }), "Broken stopped (exit status 3)."],
    [facts({ step: "other", reason: "stopped", signal: 9 }), "Broken stopped (killed by SIGKILL)."],
    [facts({ step: "other", reason: "stopped", signal: 34 }), "Broken stopped (killed by signal 34)."],
    [facts({ step: "other", reason: "stopped" }), "Broken's session ended."],
    [facts({ step: "start", reason: "stopped", exitStatus: 3 }), "Broken stopped at start (exit status 3)."],
    [facts({ step: "handshake", reason: "stopped", exitStatus: 0 }), "Broken stopped at start (exit status 0)."],
    [facts({ step: "handshake", reason: "stopped" }), "Broken stopped at start."],
    // An installation that ran out of time is a time-out, not a failed start.
    [facts({ step: "start", reason: "timeout" }), "Broken took too long to start. Please try again."],
    // An answer without a message (202, 204, an empty 200) fails at once.
    [facts({ statusCode: 204, reason: "no_message" }), "Broken answered without a message. Check its address."],
    // The request went out and the connection closed before any answer:
    // the server was reached, so no "Could not reach".
    [facts({ reason: "dropped" }), "Broken closed the connection before answering. Please try again."],
    // A success status says nothing of why the connect failed.
    [facts({ statusCode: 200 }), "Could not connect to Broken."],
  ] as const)("%j", (failure, text) => {
    expect(serverFailure("Broken", reason, failure)).toEqual({ text, detail: reason });
  });

  it("keeps a text without facts (or with facts of no step it words) as it came, with no details", () => {
    expect(serverFailure("Broken", "MCP server not found: 9", null)).toEqual({ text: "MCP server not found: 9", detail: null });
    expect(serverFailure("Broken", "x", facts({ step: "other" }))).toEqual({ text: "x", detail: null });
  });
});
