// Tool-server actions of the active desk. Every change ends with a data
// load, so the list, the statuses and the summary come from the native side.
import * as api from "../api/commands";
import { reasonOf } from "../api/errors";
import type { MCPCapabilities, MCPServer, MCPServerConfig } from "../api/types";
import { loadDeskMcp, refreshStates } from "./desks";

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

export { serverFailure, type ServerFailure } from "./serverWording";
