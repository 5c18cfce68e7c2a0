// Per-desk tool-server data and the pure reducer of "mcp_status_changed".
import type {
  FailureFacts,
  MCPCapabilities,
  MCPServer,
  MCPStatusEvent,
  McpSummary,
  ServerConnectionState,
  ServerStatus,
} from "../api/types";

export interface ServerState {
  server_id: string;
  status: ServerStatus;
  error: string | null;
  capabilities?: MCPCapabilities;
  // With an Error status: what the failure is worded by.
  failure?: FailureFacts | null;
  // Set from a status event: the event's place in the order of arrival.
  seq?: number;
  // The names of the tools it offered when it was last connected, kept past
  // its connection so a failed call can still name the server it went to.
  offered?: string[];
}

// A server whose process exited or whose session ended after it started.
export const isStopped = (state: ServerState | undefined) => state?.status === "Error" && state.failure?.reason === "stopped";

// The status word of a row: a server that stopped says so, not "Error".
export function statusWord(state: ServerState | undefined): string {
  if (isStopped(state)) return "Stopped";
  return state?.status ?? "Disconnected";
}

const toolNames = (tools: unknown[] | undefined): string[] =>
  (tools ?? []).flatMap((t) => {
    const name = (t as { name?: unknown } | null)?.name;
    return typeof name === "string" ? [name] : [];
  });

// What a state's server offers, or offered before it stopped.
export const offeredTools = (state: ServerState | undefined): string[] =>
  state?.capabilities ? toolNames(state.capabilities.tools) : (state?.offered ?? []);

// `state` keeping what `before` offered, when it offers nothing itself.
function keepOffered(state: ServerState, before: ServerState | undefined): ServerState {
  if (state.capabilities || !before) return state;
  const offered = offeredTools(before);
  return offered.length ? { ...state, offered } : state;
}

export interface DeskMcp {
  servers: MCPServer[];
  statuses: Record<string, ServerState>;
  summary: McpSummary;
  lastUpdated: number;
  isLoading: boolean;
  error: string | null;
}

export type McpByDesk = Record<string, DeskMcp>;

export const emptySummary = (): McpSummary => ({ connected: false, toolsCount: 0, resourcesCount: 0, promptsCount: 0 });

export function emptyDeskMcp(): DeskMcp {
  return { servers: [], statuses: {}, summary: emptySummary(), lastUpdated: 0, isLoading: true, error: null };
}

export function summarize(statuses: Record<string, ServerState>): McpSummary {
  const s = emptySummary();
  for (const state of Object.values(statuses)) {
    if (state.status !== "Connected") continue;
    s.connected = true;
    s.toolsCount += state.capabilities?.tools.length ?? 0;
    s.resourcesCount += state.capabilities?.resources.length ?? 0;
    s.promptsCount += state.capabilities?.prompts.length ?? 0;
  }
  return s;
}

// A stored state as the native side answers it (snake_case), normalised.
export function fromConnectionState(state: ServerConnectionState): ServerState {
  const out: ServerState = {
    server_id: String(state.server_id),
    status: state.status,
    error: state.error ?? null,
    failure: state.failure ?? null,
  };
  if (state.status === "Connected" && state.capabilities) {
    out.capabilities = {
      tools: state.capabilities.tools ?? [],
      resources: state.capabilities.resources ?? [],
      prompts: state.capabilities.prompts ?? [],
    };
  }
  return out;
}

// The desk's states as a snapshot read them, asked for when the event
// numbered `since` was the last one applied. The native side records a state
// before it announces it, and events arrive in the order they were sent; so
// a state an event set after that is at least as new as the snapshot's (the
// reply may land after events the read did not see yet), and it stays.
// `kept`: some state came from such an event rather than from the snapshot.
export function mergeSnapshot(
  current: Record<string, ServerState> | undefined,
  states: Record<string, ServerConnectionState> | null | undefined,
  since: number,
): { statuses: Record<string, ServerState>; kept: boolean } {
  const statuses: Record<string, ServerState> = {};
  for (const [id, state] of Object.entries(states ?? {})) statuses[id] = keepOffered(fromConnectionState(state), current?.[id]);
  let kept = false;
  for (const [id, state] of Object.entries(current ?? {})) {
    if ((state.seq ?? 0) <= since) continue;
    statuses[id] = state;
    kept = true;
  }
  return { statuses, kept };
}

export function reduceStatus(all: McpByDesk, event: MCPStatusEvent, now: number, seq = 0): McpByDesk {
  const desk = all[event.desk_id];
  if (!desk) return all;
  const state: ServerState = {
    server_id: String(event.server_id),
    status: event.status,
    error: event.error ?? null,
    failure: event.failure ?? null,
    seq,
  };
  const lists = [event.tools, event.resources, event.prompts];
  if (event.status === "Connected" && lists.some((l) => Array.isArray(l))) {
    state.capabilities = { tools: event.tools ?? [], resources: event.resources ?? [], prompts: event.prompts ?? [] };
  }
  const statuses = { ...desk.statuses, [state.server_id]: keepOffered(state, desk.statuses[state.server_id]) };
  return { ...all, [event.desk_id]: { ...desk, statuses, summary: summarize(statuses), lastUpdated: now } };
}

// The header's chip: "2 servers · 18 tools", "1 connected · 1 failed",
// "1 connected · 1 stopped",
// "1 connecting · 1 failed", "Connecting…", "1 server failed", or that the
// list could not be loaded. What works
// comes first: while a server is connected its tools are there, so the dot
// stays green and the others are counted after it; while one is still
// connecting the outcome is open, so nothing is red yet; only with nothing
// connected or connecting does a failure speak.
export const SERVERS_NOT_LOADED = "Tool servers not loaded";

export function statusChip(desk: DeskMcp | undefined): { text: string; tone: "ok" | "warn" | "error" | "none" } {
  if (!desk) return { text: "No tool servers", tone: "none" };
  // A list that could not be loaded says nothing of how many there are.
  if (desk.error !== null && !desk.servers.length && !Object.keys(desk.statuses).length) {
    return { text: SERVERS_NOT_LOADED, tone: "error" };
  }
  const states = Object.values(desk.statuses);
  const count = (status: ServerStatus) => states.filter((s) => s.status === status).length;
  const connected = count("Connected");
  const connecting = count("Connecting");
  const stopped = states.filter(isStopped).length;
  const failed = count("Error") - stopped;
  const parts = [
    connected ? `${connected} connected` : "",
    connecting ? `${connecting} connecting` : "",
    failed ? `${failed} failed` : "",
    stopped ? `${stopped} stopped` : "",
  ].filter(Boolean);
  if (parts.length > 1) return { text: parts.join(" · "), tone: connected ? "ok" : "warn" };
  if (connecting) return { text: "Connecting…", tone: "warn" };
  if (failed) return { text: `${failed} server${failed === 1 ? "" : "s"} failed`, tone: "error" };
  if (stopped) return { text: `${stopped} server${stopped === 1 ? "" : "s"} stopped`, tone: "error" };
  if (connected) {
    const tools = desk.summary.toolsCount;
    return { text: `${connected} server${connected === 1 ? "" : "s"} · ${tools} tool${tools === 1 ? "" : "s"}`, tone: "ok" };
  }
  return { text: desk.servers.length ? "Not connected" : "No tool servers", tone: "none" };
}

// How many of the desk's servers are still connecting: their tools are not
// offered to the model until they are connected.
export function connectingCount(desk: DeskMcp | undefined): number {
  return desk ? Object.values(desk.statuses).filter((s) => s.status === "Connecting").length : 0;
}

// Said where the user sends while some are: a message sent now goes
// without their tools.
export function connectingNotice(count: number): string | null {
  if (count <= 0) return null;
  return count === 1
    ? "1 tool server is still connecting; its tools are not ready yet."
    : `${count} tool servers are still connecting; their tools are not ready yet.`;
}

// The name of the desk's server that offers (or offered) `toolName`; null
// when none does any more.
export function serverOfTool(desk: DeskMcp | undefined, toolName: string): string | null {
  if (!desk) return null;
  const server = desk.servers.find((s) => offeredTools(desk.statuses[String(s.id)]).includes(toolName));
  return server?.name ?? null;
}
