import { describe, expect, it } from "vitest";
import type { FailureFacts, MCPServer, MCPStatusEvent } from "../api/types";
import {
  connectingCount,
  connectingNotice,
  emptyDeskMcp,
  fromConnectionState,
  mergeSnapshot,
  reduceStatus,
  serverOfTool,
  statusChip,
  statusWord,
  type McpByDesk,
} from "./mcp";

const ev = (p: Partial<MCPStatusEvent>): MCPStatusEvent => ({
  desk_id: "desk-1",
  server_id: "1",
  server_name: "files",
  status: "Connected",
  tools: null,
  resources: null,
  prompts: null,
  error: null,
  failure: null,
  ...p,
});

describe("status events", () => {
  it("drops events of a desk without data", () => {
    const all: McpByDesk = {};
    expect(reduceStatus(all, ev({ desk_id: "unknown" }), 1)).toBe(all);
  });

  it.each([
    ["connected with lists", ev({ tools: [{}, {}], resources: [{}], prompts: [] }), { connected: true, toolsCount: 2, resourcesCount: 1, promptsCount: 0 }, true],
    ["connected with empty lists", ev({ tools: [], resources: [], prompts: [] }), { connected: true, toolsCount: 0, resourcesCount: 0, promptsCount: 0 }, true],
    ["connected, one list missing", ev({ tools: [{}] }), { connected: true, toolsCount: 1, resourcesCount: 0, promptsCount: 0 }, true],
    ["connected without any list", ev({}), { connected: true, toolsCount: 0, resourcesCount: 0, promptsCount: 0 }, false],
    ["error", ev({ status: "Error", error: "spawn failed", tools: [{}] }), { connected: false, toolsCount: 0, resourcesCount: 0, promptsCount: 0 }, false],
    ["connecting", ev({ status: "Connecting" }), { connected: false, toolsCount: 0, resourcesCount: 0, promptsCount: 0 }, false],
  ])("%s", (_name, event, summary, hasCaps) => {
    const out = reduceStatus({ "desk-1": emptyDeskMcp() }, event, 42)["desk-1"];
    expect(out.summary).toEqual(summary);
    expect(out.lastUpdated).toBe(42);
    expect("capabilities" in out.statuses["1"]).toBe(hasCaps);
    expect(out.statuses["1"].error).toBe(event.error);
  });

  it("sums over connected servers only and replaces a server's earlier state", () => {
    let all: McpByDesk = { "desk-1": emptyDeskMcp() };
    all = reduceStatus(all, ev({ server_id: "1", tools: [{}, {}, {}] }), 1);
    all = reduceStatus(all, ev({ server_id: "2", tools: [{}], prompts: [{}] }), 2);
    expect(all["desk-1"].summary).toEqual({ connected: true, toolsCount: 4, resourcesCount: 0, promptsCount: 1 });
    all = reduceStatus(all, ev({ server_id: "1", status: "Error", error: "gone" }), 3);
    expect(all["desk-1"].summary).toEqual({ connected: true, toolsCount: 1, resourcesCount: 0, promptsCount: 1 });
    expect(statusChip(all["desk-1"])).toEqual({ text: "1 connected · 1 failed", tone: "ok" });
    all = reduceStatus(all, ev({ server_id: "1", status: "Disconnected" }), 4);
    expect(statusChip(all["desk-1"])).toEqual({ text: "1 server · 1 tool", tone: "ok" });
  });

  it.each([
    ["one connected, one failed", ["Connected", "Error"], { text: "1 connected · 1 failed", tone: "ok" }],
    ["two connected, two failed, one connecting", ["Connected", "Connected", "Error", "Error", "Connecting"], { text: "2 connected · 1 connecting · 2 failed", tone: "ok" }],
    // Still starting: the failure is counted, nothing is red yet.
    ["nothing connected, one failed, one connecting", ["Error", "Connecting"], { text: "1 connecting · 1 failed", tone: "warn" }],
    ["nothing connected, two failed", ["Error", "Error"], { text: "2 servers failed", tone: "error" }],
    ["one connected, one connecting", ["Connected", "Connecting"], { text: "1 connected · 1 connecting", tone: "ok" }],
    ["one connecting", ["Connecting"], { text: "Connecting…", tone: "warn" }],
    ["one connected", ["Connected"], { text: "1 server · 1 tool", tone: "ok" }],
  ] as const)("the chip with %s", (_name, states, chip) => {
    let all: McpByDesk = { "desk-1": emptyDeskMcp() };
    states.forEach((status, i) => {
      all = reduceStatus(all, ev({ server_id: String(i), status, tools: status === "Connected" && i === 0 ? [{}] : [] }), i);
    });
    expect(statusChip(all["desk-1"])).toEqual(chip);
  });

  it("a list that could not be loaded is not an empty one", () => {
    const failed = { ...emptyDeskMcp(), isLoading: false, error: "Failed to list servers: database is locked" };
    expect(statusChip(failed)).toEqual({ text: "Tool servers not loaded", tone: "error" });
    expect(statusChip({ ...failed, error: null })).toEqual({ text: "No tool servers", tone: "none" });
    // A reload that failed keeps what an earlier one showed.
    const known = reduceStatus({ "desk-1": failed }, ev({ status: "Connected", tools: [{}] }), 1)["desk-1"];
    expect(statusChip(known)).toEqual({ text: "1 server · 1 tool", tone: "ok" });
  });

  it("reads snake_case stored states", () => {
    expect(
      fromConnectionState({ server_id: "7", status: "Connected", error: null, capabilities: { tools: [{}], resources: [], prompts: [] }, failure: null }),
    ).toEqual({ server_id: "7", status: "Connected", error: null, failure: null, capabilities: { tools: [{}], resources: [], prompts: [] } });
    const failure = { vendor: null, step: "start", statusCode: null, unreachable: false, reason: null, exitStatus: null, signal: null } as const;
    expect(fromConnectionState({ server_id: "7", status: "Error", error: "x", capabilities: null, failure })).toEqual({
      server_id: "7",
      status: "Error",
      error: "x",
      failure,
    });
  });
});

describe("a server that stopped after it connected", () => {
  const stopped: FailureFacts = { vendor: null, step: "other", statusCode: null, unreachable: false, reason: "stopped", exitStatus: 3, signal: null };
  const server = (id: number, name: string) => ({ id, name }) as MCPServer;
  // Two servers connected, one with ten tools; then the one with ten stops.
  function twoConnectedThenStopped(): McpByDesk {
    let all: McpByDesk = { "desk-1": { ...emptyDeskMcp(), servers: [server(1, "Local"), server(2, "Remote")] } };
    const tools = (n: number, prefix: string) => Array.from({ length: n }, (_, i) => ({ name: `${prefix}${i}` }));
    all = reduceStatus(all, ev({ server_id: "1", server_name: "Local", tools: tools(10, "local_"), resources: [{}], prompts: [{}] }), 1);
    all = reduceStatus(all, ev({ server_id: "2", server_name: "Remote", tools: tools(1, "remote_") }), 2);
    expect(statusChip(all["desk-1"])).toEqual({ text: "2 servers · 11 tools", tone: "ok" });
    return reduceStatus(all, ev({ server_id: "1", server_name: "Local", status: "Error", error: "MCP server 'Local' exited (exit status 3)", failure: stopped }), 3);
  }

  it("leaves the header's counts and reads as stopped, not failed", () => {
    const desk = twoConnectedThenStopped()["desk-1"];
    expect(desk.summary).toEqual({ connected: true, toolsCount: 1, resourcesCount: 0, promptsCount: 0 });
    expect(statusChip(desk)).toEqual({ text: "1 connected · 1 stopped", tone: "ok" });
    expect(statusWord(desk.statuses["1"])).toBe("Stopped");
    // One that failed to connect is no stopped one.
    expect(statusWord({ server_id: "2", status: "Error", error: "x", failure: { ...stopped, reason: null } })).toBe("Error");
    const alone = reduceStatus({ "desk-1": emptyDeskMcp() }, ev({ status: "Error", failure: stopped }), 1)["desk-1"];
    expect(statusChip(alone)).toEqual({ text: "1 server stopped", tone: "error" });
  });

  it("is still named as the server of the tools it offered, also after a snapshot", () => {
    const all = twoConnectedThenStopped();
    expect(serverOfTool(all["desk-1"], "local_4")).toBe("Local");
    expect(serverOfTool(all["desk-1"], "remote_0")).toBe("Remote");
    expect(serverOfTool(all["desk-1"], "elsewhere")).toBeNull();
    const { statuses } = mergeSnapshot(all["desk-1"].statuses, { "1": { server_id: "1", status: "Error", error: "x", capabilities: null, failure: stopped } }, 99);
    expect(serverOfTool({ ...all["desk-1"], statuses }, "local_4")).toBe("Local");
  });
});

describe("servers still connecting, said where the user sends", () => {
  it.each([
    [[], null],
    [["Connected", "Error", "Disconnected"], null],
    [["Connecting", "Connected"], "1 tool server is still connecting; its tools are not ready yet."],
    [["Connecting", "Connecting", "Error"], "2 tool servers are still connecting; their tools are not ready yet."],
  ] as const)("%j", (states, notice) => {
    let all: McpByDesk = { "desk-1": emptyDeskMcp() };
    states.forEach((status, i) => {
      all = reduceStatus(all, ev({ server_id: String(i), status }), i);
    });
    expect(connectingNotice(connectingCount(all["desk-1"]))).toBe(notice);
  });
});
