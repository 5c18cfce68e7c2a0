// Tool-server actions of the active desk. Every change ends with a data
// load, so the list, the statuses and the summary come from the native side.
import * as api from "../api/commands";
import { reasonOf } from "../api/errors";
import type { FailureFacts, MCPCapabilities, MCPServer, MCPServerConfig } from "../api/types";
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

// A connection failure of a tool server as the user reads it: a sentence
// naming the server and the step that failed, worded from the facts the
// native side hands with the Error status (never from its text); the native
// text is kept as the detail (null when the text is shown as it came, as it
// is without facts).
export interface ServerFailure {
  text: string;
  detail: string | null;
}

// What the exchange itself named, at whichever step it happened, before the
// step's own words: an answer that stopped short, one that never came in
// time, or a page that is not the server's (a portal's sign-in page, a
// redirect) answering at its address. A status that came with a cut-off
// answer says nothing of the server's health.
function reasonSentence(name: string, facts: FailureFacts): string | null {
  switch (facts.reason) {
    case "cut_off":
      return `${name}'s answer was cut off before it ended. Please try again.`;
    case "timeout":
      return `${name} took too long to answer. Please try again.`;
    case "not_vendor": {
      const answered = facts.statusCode != null ? ` (HTTP ${facts.statusCode})` : "";
      return `Could not reach ${name}: something on the network answered in its place${answered}. Check its address and your connection.`;
    }
    default:
      return null;
  }
}

function sentenceFor(name: string, facts: FailureFacts): string | null {
  if (facts.step !== "start") {
    const named = reasonSentence(name, facts);
    if (named !== null) return named;
  }
  switch (facts.step) {
    case "start":
      return `Could not start ${name}.`;
    case "request":
    case "handshake":
      if (facts.unreachable) return `Could not reach ${name}. Check its address and your connection.`;
      if (facts.statusCode != null) return `Could not connect to ${name}: the server answered HTTP ${facts.statusCode}.`;
      return `Could not connect to ${name}.`;
    case "check":
      return `${name} connected but does not answer properly.`;
    case "discover":
      return `${name} connected but its tools could not be listed.`;
    default:
      return null;
  }
}

export function serverFailure(name: string, reason: string, facts: FailureFacts | null | undefined): ServerFailure {
  const text = facts ? sentenceFor(name, facts) : null;
  return text === null ? { text: reason, detail: null } : { text, detail: reason };
}
