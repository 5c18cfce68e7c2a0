// The desk list, the active desk and the chain that runs whenever the active
// desk record is replaced: log the switch, load its tool-server data, then
// auto-connect its servers; each step runs even when the one before failed.
import * as api from "../api/commands";
import { reasonOf } from "../api/errors";
import type { Desk, DeskRecord, MCPCapabilities, McpSummary, MCPServerConfig, MCPStatusEvent, ServerConnectionState } from "../api/types";
import { emptyDeskMcp, mergeSnapshot, reduceStatus, summarize, type DeskMcp } from "../events/mcp";
import { desks, mcp } from "../stores";
import { track } from "./session";
import { enrichContext, parseSuggestion, type DeskSuggestion } from "./workflow";

export const STORAGE_KEY = "quillmar-tandemix-state";

export function parseDesk(desk: Desk): DeskRecord {
  return { ...desk, integrations: JSON.parse(desk.integrations) };
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function storedActiveId(): string | null {
  const text = storage()?.getItem(STORAGE_KEY);
  if (!text) return null;
  try {
    const parsed = JSON.parse(text) as { activeDesk?: { id?: string } | null };
    return parsed?.activeDesk?.id ?? null;
  } catch {
    return null;
  }
}

function persist(): void {
  const s = desks.get();
  if (!s.desks.length) return;
  const activeDesk = s.desks.find((d) => d.id === s.activeId) ?? null;
  storage()?.setItem(STORAGE_KEY, JSON.stringify({ activeDesk, isExpanded: s.isExpanded, desks: s.desks }));
}

export function activeDesk(): DeskRecord | null {
  const s = desks.get();
  return s.desks.find((d) => d.id === s.activeId) ?? null;
}

// Status events applied so far; a snapshot notes the count when it asks.
let statusEvents = 0;

// Puts a snapshot of the desk's states, asked for after `since` status
// events, in place of the stored ones; states set by later events stay. The
// summary is the native one unless a state was kept.
function applySnapshot(
  desk: DeskMcp,
  states: Record<string, ServerConnectionState> | null | undefined,
  summary: McpSummary,
  since: number,
): DeskMcp {
  const { statuses, kept } = mergeSnapshot(desk.statuses, states, since);
  return { ...desk, statuses, summary: kept ? summarize(statuses) : summary, lastUpdated: Date.now() };
}

// Reads the desk's states and summary again (after a connect or disconnect).
export async function refreshStates(deskId: string): Promise<void> {
  const since = statusEvents;
  try {
    const [states, summary] = await Promise.all([api.mcp_get_all_server_statuses(deskId), api.mcp_get_status(deskId)]);
    mcp.set((all) => (all[deskId] ? { ...all, [deskId]: applySnapshot(all[deskId], states, summary, since) } : all));
  } catch (error) {
    console.error("Failed to refresh tool-server states:", reasonOf(error));
  }
}

// Loads the desk's tool-server data: the three listing calls at once.
export async function loadDeskMcp(deskId: string): Promise<void> {
  mcp.set((all) => ({ ...all, [deskId]: { ...(all[deskId] ?? emptyDeskMcp()), isLoading: true } }));
  const since = statusEvents;
  try {
    const [servers, states, summary] = await Promise.all([
      api.mcp_list_servers(deskId),
      api.mcp_get_all_server_statuses(deskId),
      api.mcp_get_status(deskId),
    ]);
    mcp.set((all) => ({
      ...all,
      [deskId]: { ...applySnapshot(all[deskId] ?? emptyDeskMcp(), states, summary, since), servers, isLoading: false, error: null },
    }));
  } catch (error) {
    mcp.set((all) => ({
      ...all,
      [deskId]: { ...(all[deskId] ?? emptyDeskMcp()), isLoading: false, error: reasonOf(error) },
    }));
  }
}

export function applyStatusEvent(event: MCPStatusEvent): void {
  const seq = ++statusEvents;
  mcp.set((all) => reduceStatus(all, event, Date.now(), seq));
}

// A step the start-up puts after the switch log is asked for and before the
// tool-server data; it does not wait for the log's answer (nothing it does
// depends on the log).
export type BeforeToolServers = (desk: DeskRecord) => Promise<void>;

// Runs for every replacement of the active desk record.
export async function deskChain(desk: DeskRecord, beforeToolServers?: BeforeToolServers): Promise<void> {
  const logged = api.log_desk_switch(desk.name, desk.id).catch((error) => {
    console.error("Failed to log desk switch:", reasonOf(error));
  });
  if (beforeToolServers) await beforeToolServers(desk);
  await logged;
  await loadDeskMcp(desk.id);
  try {
    await api.mcp_auto_connect_desk_servers(desk.id);
  } catch (error) {
    console.error("Auto-connection failed:", reasonOf(error));
  }
}

// Takes a fresh list: the stored active desk if still present, else the
// first; then the chain for it.
export function applyDeskList(list: Desk[], beforeToolServers?: BeforeToolServers): Promise<void> {
  const parsed = list.map(parseDesk);
  const stored = storedActiveId();
  const current = desks.get().activeId;
  const pick =
    parsed.find((d) => d.id === stored) ?? parsed.find((d) => d.id === current) ?? parsed[0] ?? null;
  desks.set((s) => ({ ...s, desks: parsed, activeId: pick?.id ?? null, loaded: true }));
  persist();
  return pick ? deskChain(pick, beforeToolServers) : Promise.resolve();
}

export async function loadDesks(beforeToolServers?: BeforeToolServers): Promise<void> {
  let list: Desk[];
  try {
    list = await api.get_desks();
  } catch (error) {
    console.error("Failed to load desks from database:", reasonOf(error));
    desks.set((s) => ({ ...s, loaded: true }));
    return;
  }
  try {
    await applyDeskList(list, beforeToolServers);
  } catch (error) {
    // An integrations text that is not JSON fails the whole list.
    console.error("Failed to load desks from database:", reasonOf(error));
    desks.set((s) => ({ ...s, loaded: true }));
  }
}

export function pickDesk(deskId: string): void {
  const s = desks.get();
  const desk = s.desks.find((d) => d.id === deskId);
  if (!desk || deskId === s.activeId) return;
  desks.set({ ...s, activeId: deskId });
  persist();
  void deskChain(desk);
  void track("workspace_switched", { total_workspaces: s.desks.length });
}

// "desk-updated": replace in the list; the active desk runs the chain again.
export function applyDeskUpdated(payload: Desk): void {
  let record: DeskRecord;
  try {
    record = parseDesk(payload);
  } catch {
    return;
  }
  const s = desks.get();
  if (!s.desks.some((d) => d.id === record.id)) return;
  desks.set({ ...s, desks: s.desks.map((d) => (d.id === record.id ? record : d)) });
  persist();
  if (s.activeId === record.id) void deskChain(record);
}

export interface DeskFields {
  name: string;
  category: string;
  description: string;
  systemPrompt: string;
  workflowStarters?: string[];
  contextKeys?: string[];
}

// `withNew` runs between the creation and the list reload (a tool server
// added to the new desk).
export async function createDesk(fields: DeskFields, withNew?: (deskId: string) => Promise<void>): Promise<DeskRecord> {
  const created = await api.create_desk({
    name: fields.name.trim(),
    category: fields.category.trim() || "personal",
    description: fields.description ?? "",
    systemPrompt: fields.systemPrompt ?? "",
    enrichedData: JSON.stringify({
      workflowStarters: fields.workflowStarters ?? [],
      contextKeys: fields.contextKeys ?? [],
    }),
  });
  if (withNew) await withNew(created.id);
  const list = await api.get_desks();
  desks.set((s) => ({ ...s, activeId: created.id }));
  storage()?.setItem(
    STORAGE_KEY,
    JSON.stringify({ activeDesk: parseDesk(created), isExpanded: desks.get().isExpanded, desks: [] }),
  );
  await applyDeskList(list).catch((error) => console.error("Failed to load desks from database:", reasonOf(error)));
  void track("workspace_created", { type: created.category, total_workspaces: list.length });
  return parseDesk(created);
}

export async function updateDesk(deskId: string, fields: DeskFields): Promise<void> {
  await api.update_desk({
    deskId,
    name: fields.name.trim(),
    category: fields.category.trim() || "personal",
    description: fields.description ?? "",
    systemPrompt: fields.systemPrompt ?? "",
  });
  await loadDesks();
}

export async function deleteDesk(deskId: string): Promise<void> {
  await api.delete_desk(deskId);
  const list = await api.get_desks();
  await applyDeskList(list).catch((error) => console.error("Failed to load desks from database:", reasonOf(error)));
  void track("workspace_deleted", { remaining_workspaces: list.length });
}

// Workflow starters of a desk, from its enriched data.
export function workflowStarters(desk: DeskRecord | null): string[] {
  if (!desk?.enrichedData) return [];
  try {
    const data = JSON.parse(desk.enrichedData) as { workflowStarters?: unknown };
    return Array.isArray(data.workflowStarters) ? data.workflowStarters.map(String).filter(Boolean) : [];
  } catch {
    return [];
  }
}

// Desk settings the model suggests for a tested tool server (what the test
// found). Asked under the active desk, or "default" before there is one.
export async function suggestDeskSettings(
  server: { name: string; packageName: string; description: string },
  capabilities: MCPCapabilities,
): Promise<DeskSuggestion> {
  const context = enrichContext(server, capabilities);
  const answer = await api.execute_magic_operation("WorkspaceEnrich", context, activeDesk()?.id ?? "default");
  return parseSuggestion(answer);
}

// How a server typed into a form is described to the model: its name and
// package. A remote server's address is not sent: it may carry a key.
export function serverInfoOf(config: MCPServerConfig): { name: string; packageName: string; description: string } {
  return { name: config.name, packageName: config.transport_type === "Stdio" ? (config.args[1] ?? "") : "", description: "" };
}
