// Tool-server actions of the active desk. Every change ends with a data
// load, so the list, the statuses and the summary come from the native side.
import * as api from "../api/commands";
import { asClause, reasonOf } from "../api/errors";
import type { MCPCapabilities, MCPServer, MCPServerConfig } from "../api/types";
import { fromConnectionState, type ServerState } from "../events/mcp";
import { mcp } from "../stores";
import { loadDeskMcp } from "./desks";

// After a connect or disconnect only the states and the summary change.
async function refreshStates(deskId: string): Promise<void> {
  try {
    const [states, summary] = await Promise.all([api.mcp_get_all_server_statuses(deskId), api.mcp_get_status(deskId)]);
    const statuses: Record<string, ServerState> = {};
    for (const [id, state] of Object.entries(states ?? {})) statuses[id] = fromConnectionState(state);
    mcp.set((all) => {
      const desk = all[deskId];
      if (!desk) return all;
      return { ...all, [deskId]: { ...desk, statuses, summary, lastUpdated: Date.now() } };
    });
  } catch (error) {
    console.error("Failed to refresh tool-server states:", reasonOf(error));
  }
}

export async function connectServer(deskId: string, serverId: number): Promise<void> {
  try {
    await api.mcp_connect_server(deskId, String(serverId));
  } finally {
    await refreshStates(deskId);
  }
}

export async function disconnectServer(deskId: string, serverId: number): Promise<void> {
  try {
    await api.mcp_disconnect_server(deskId, String(serverId));
  } finally {
    await refreshStates(deskId);
  }
}

export async function deleteServer(deskId: string, serverId: number): Promise<void> {
  try {
    await api.mcp_delete_server(serverId, deskId);
  } finally {
    await loadDeskMcp(deskId);
  }
}

export async function testServer(config: MCPServerConfig): Promise<MCPCapabilities> {
  return api.mcp_test_connection(config);
}

// Adds the server, loads the desk's data and connects the new one. A failed
// connect leaves the stored server; its state shows the reason.
export async function addServer(deskId: string, config: MCPServerConfig): Promise<MCPServer> {
  const server = await api.mcp_add_server(deskId, config);
  await loadDeskMcp(deskId);
  try {
    await connectServer(deskId, server.id);
  } catch (error) {
    console.error("Failed to connect the new tool server:", reasonOf(error));
  }
  return server;
}

// A connected server is disconnected around the update and connected again.
export async function updateServer(
  deskId: string,
  serverId: number,
  config: MCPServerConfig,
  wasConnected: boolean,
): Promise<void> {
  try {
    if (wasConnected) await api.mcp_disconnect_server(deskId, String(serverId));
    await api.mcp_update_server(serverId, config);
    if (wasConnected) {
      try {
        await api.mcp_connect_server(deskId, String(serverId));
      } catch (error) {
        console.error("Failed to reconnect the tool server:", reasonOf(error));
      }
    }
  } finally {
    await loadDeskMcp(deskId);
  }
}

export const capabilityCounts = (c: MCPCapabilities | null | undefined) => ({
  tools: c?.tools?.length ?? 0,
  resources: c?.resources?.length ?? 0,
  prompts: c?.prompts?.length ?? 0,
});

export function countsText(c: MCPCapabilities | null | undefined): string {
  const n = capabilityCounts(c);
  const part = (k: number, one: string) => `${k} ${one}${k === 1 ? "" : "s"}`;
  return `${part(n.tools, "tool")} · ${part(n.resources, "resource")} · ${part(n.prompts, "prompt")}`;
}

// A connection failure of a tool server as the user reads it: a sentence
// naming the server and what went wrong, the native text kept as the detail
// (null when the text is shown as it came).
export interface ServerFailure {
  text: string;
  detail: string | null;
}

export function serverFailure(name: string, reason: string): ServerFailure {
  const told = (text: string): ServerFailure => ({ text, detail: text === reason ? null : reason });
  const started = /Failed to start MCP server '.*?': ([\s\S]*)$/.exec(reason);
  if (started) return told(`Could not start ${name}: ${asClause(started[1])}`);
  const initialized = /Failed to initialize (?:HTTP )?MCP server '.*?': ([\s\S]*)$/.exec(reason);
  const cause = initialized?.[1] ?? /^Failed to establish (?:HTTP|stdio) connection: ([\s\S]*)$/.exec(reason)?.[1];
  if (cause !== undefined) {
    const status = /^HTTP (\d{3})(.*)$/.exec(cause.trim());
    if (status) return told(`Could not connect to ${name}: the server answered ${status[1]}${status[2].trimEnd()}.`);
    return told(`Could not connect to ${name}: ${asClause(cause)}`);
  }
  const unresponsive = /^Connection established but server is not responding properly: ([\s\S]*)$/.exec(reason);
  if (unresponsive) return told(`${name} connected but does not answer properly: ${asClause(unresponsive[1])}`);
  return told(reason);
}
