// Turning the server form into the config the native side stores and tests,
// and the small text rules around it (placeholders, vault provider names).
import type { GlobalServer, MCPServer, MCPServerConfig, User } from "../api/types";

export type ServerKind = "package" | "remote";

export interface KeyValueRow {
  name: string;
  value: string;
}

export interface ServerForm {
  name: string;
  kind: ServerKind;
  packageName: string;
  url: string;
  env: KeyValueRow[];
  headers: KeyValueRow[];
}

export const emptyForm = (): ServerForm => ({
  name: "",
  kind: "package",
  packageName: "",
  url: "",
  env: [],
  headers: [],
});

// Rows with an empty name or value after trimming are left out; a later row
// with the same name wins, as it would when typed twice.
function rowsToRecord(rows: KeyValueRow[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of rows) {
    const name = row.name.trim();
    const value = row.value.trim();
    if (name && value) out[name] = value;
  }
  return out;
}

export function buildServerConfig(form: ServerForm): MCPServerConfig {
  const env = rowsToRecord(form.env);
  if (form.kind === "package") {
    const pkg = form.packageName.trim();
    return {
      name: form.name.trim(),
      transport_type: "Stdio",
      command: "npx",
      args: pkg ? ["-y", pkg] : [],
      env,
      url: null,
      headers: {},
    };
  }
  const url = form.url.trim();
  return {
    name: form.name.trim(),
    transport_type: "HttpStreamable",
    args: [],
    env,
    url: url ? url : null,
    headers: rowsToRecord(form.headers),
  };
}

// What keeps Test connection and Save disabled; null when the form can be tried.
export function formProblem(form: ServerForm): string | null {
  if (!form.name.trim()) return "Enter a name for the server.";
  if (form.kind === "package" && !form.packageName.trim()) return "Enter the package to run.";
  if (form.kind === "remote") {
    const url = form.url.trim();
    if (!url) return "Enter the server's address.";
    if (!/^https?:\/\//i.test(url)) return "The address must start with http:// or https://.";
  }
  return null;
}

// A stored server back into the form, for editing.
export function formFromServer(server: MCPServer): ServerForm {
  const isPackage = server.transportType !== "HttpStreamable" && !server.url;
  const args = server.args ?? [];
  const packageName = isPackage ? (args.filter((a) => a !== "-y")[0] ?? "") : "";
  const rows = (r: Record<string, string> | null | undefined) =>
    Object.entries(r ?? {}).map(([name, value]) => ({ name, value }));
  return {
    name: server.name,
    kind: isPackage ? "package" : "remote",
    packageName,
    url: isPackage ? "" : (server.url ?? ""),
    env: rows(server.env),
    headers: isPackage ? [] : rows(server.headers),
  };
}

// A catalogue entry pinned to its published version.
export function pinnedPackage(server: Pick<GlobalServer, "npmPackageName" | "npmVersion">): string {
  const name = (server.npmPackageName ?? "").trim();
  const version = (server.npmVersion ?? "").trim();
  if (!name) return "";
  return version ? `${name}@${version}` : name;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
export const TEST_PLACEHOLDER_VALUE = "dummy_value_for_testing";

// The distinct {name} placeholders of a text, in order of first appearance.
export function placeholdersOf(text: string): string[] {
  const seen: string[] = [];
  for (const m of text.matchAll(PLACEHOLDER)) if (!seen.includes(m[1])) seen.push(m[1]);
  return seen;
}

// A config to test a catalogue server before the user filled it in: every
// unfilled placeholder in the URL or the headers stands for a dummy value.
export function withTestPlaceholders(config: MCPServerConfig): MCPServerConfig {
  const fill = (text: string) => text.replace(PLACEHOLDER, TEST_PLACEHOLDER_VALUE);
  const headers: Record<string, string> = {};
  for (const [k, v] of Object.entries(config.headers)) headers[k] = fill(v);
  return { ...config, url: config.url === null ? null : fill(config.url), headers };
}

// The vault keeps credentials under a provider name made of letters, digits,
// spaces, "-" and "_"; a server's name is reduced to that.
export function vaultProviderOf(serverName: string): string {
  return serverName.replace(/[^A-Za-z0-9 _-]/g, "");
}

// The environment variables a catalogue entry expects, from its config (an
// "env" object, or one nested under "mcpServers"/"servers"), in key order.
export function catalogueEnvNames(config: unknown): string[] {
  const names: string[] = [];
  const visit = (value: unknown, depth: number) => {
    if (!value || typeof value !== "object" || Array.isArray(value) || depth > 4) return;
    const obj = value as Record<string, unknown>;
    const env = obj.env;
    if (env && typeof env === "object" && !Array.isArray(env)) {
      for (const k of Object.keys(env)) if (!names.includes(k)) names.push(k);
    }
    for (const [k, v] of Object.entries(obj)) if (k !== "env") visit(v, depth + 1);
  };
  visit(config, 0);
  return names;
}

// Documentation links from a catalogue entry's credential docs: a map from a
// variable name to an http(s) address, or {name: {url}}; anything else is
// ignored so no other scheme reaches a link.
export function credentialDocLinks(docs: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!docs || typeof docs !== "object" || Array.isArray(docs)) return out;
  for (const [name, value] of Object.entries(docs as Record<string, unknown>)) {
    const url =
      typeof value === "string"
        ? value
        : value && typeof value === "object" && typeof (value as { url?: unknown }).url === "string"
          ? (value as { url: string }).url
          : null;
    if (url && /^https?:\/\//i.test(url)) out[name] = url;
  }
  return out;
}

// The catalogue search: every word must occur in the name, description,
// package, tags or tool summary.
export function matchesSearch(server: GlobalServer, query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const hay = [
    server.name,
    server.description ?? "",
    server.npmPackageName ?? "",
    server.category ?? "",
    ...(server.tags ?? []),
    server.toolsInfo?.summary ?? "",
  ]
    .join(" ")
    .toLowerCase();
  return words.every((w) => hay.includes(w));
}

// The catalogue comes from the backend, so only a user signed in with an
// account can browse it; a local user is told so instead of being treated
// as signed out. Decided on the user record, never on a rejection's text.
export function canBrowseCatalogue(user: Partial<Pick<User, "hasAccount">> | null | undefined): boolean {
  return user?.hasAccount !== false;
}

// Catalogue reasons that mean the backend sign-in has run out.
export function isExpiredSession(reason: string): boolean {
  return ["Token too old", "UNAUTHENTICATED", "401", "Not authenticated"].some((s) => reason.includes(s));
}

// One key of the config for comparing "the values that were tested".
export const configKey = (config: MCPServerConfig) => JSON.stringify(config);
