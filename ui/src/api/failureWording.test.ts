// The page's sentence for every failure form the native side reports is the
// same live and after a reload. The rows are written by the native code that
// reports each failure (tests/engine/failure_rows_itest.cpp, run by ctest
// before this file, which hands the path in TANDEMIX_FAILURE_ROWS): the
// "interaction-error" event and the stored notice of each failed turn, the
// "mcp_status_changed" event and the stored status of each failed connect.
import { existsSync, readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { append, emptyTranscript, fromStored, reduceInteraction, type SystemItem, type Transcript } from "../events/transcript";
import { fromConnectionState, reduceStatus, emptyDeskMcp } from "../events/mcp";
import { serverFailure } from "../logic/servers";
import type { ChatMessageItem, InteractionError, MCPStatusEvent, Provider, ServerConnectionState } from "./types";

interface Rows {
  turns: Array<{ name: string; vendor: Provider; event: InteractionError; stored: ChatMessageItem }>;
  servers: Array<{ name: string; serverName: string; event: MCPStatusEvent; stored: ServerConnectionState }>;
}

// A run that names the rows file (ctest does) fails when it is missing; a
// plain `vitest run` reads the headless build's file when there is one and
// otherwise skips these rows, saying why.
const named = process.env.TANDEMIX_FAILURE_ROWS;
const path = named ?? "../build/failure-rows.json";
const rows: Rows | null = existsSync(path) ? (JSON.parse(readFileSync(path, "utf8")) as Rows) : null;
const skipped = !rows && !named;
const title = skipped
  ? `failures worded from the native side's facts (skipped: no rows at ${path}; ctest writes them and names them in TANDEMIX_FAILURE_ROWS)`
  : "failures worded from the native side's facts";

const ctx = (provider: Provider) => ({ now: () => 1, random: () => "r", provider, locale: "en-US" });

function lastNotice(t: Transcript): SystemItem {
  const item = t.byId[t.order[t.order.length - 1]];
  if (item.type !== "system") throw new Error("no notice");
  return item;
}

// The sentence shown live: the event on a transcript with the message sent.
function live(event: InteractionError, provider: Provider): string {
  const sent = append(emptyTranscript(), { id: "u", type: "user", content: "Hi", fileResourceIds: [], status: "sending", createdAt: 0 });
  return lastNotice(reduceInteraction(sent, "interaction-error", event, ctx(provider))).content;
}

// The sentence after a reload; the active model may be another vendor's by
// then, so the reload names one that did not fail.
function reloaded(stored: ChatMessageItem, failed: Provider): string {
  const other: Provider = failed === "gemini" ? "openai" : "gemini";
  return lastNotice(fromStored([stored], other, "en-US")).content;
}

const serverError = (vendor: string, status: number) => `${vendor} had a problem answering (HTTP ${status}). Please try again.`;
const unreachable = (vendor: string) => `Could not reach ${vendor}. Please check your connection.`;
const refused = (vendor: string, status: number) => `${vendor} refused the request (HTTP ${status}).`;
const limited = (vendor: string) => `${vendor} refused the request: a rate or quota limit was reached. Please wait, or check your plan.`;
const badKey = "Your API key is invalid. Please check your settings.";
const NAMES: Record<Provider, string> = { anthropic: "Claude", gemini: "Gemini", openai: "OpenAI" };

const cutOff = (vendor: string) => `${vendor}'s answer was cut off before it ended. Please try again.`;
const tooSlow = (vendor: string) => `${vendor} took too long to answer. Please try again.`;
// The status when the facts name one (a page that answered 200 where JSON
// was due names none).
const inItsPlace = (vendor: string, status?: number) =>
  `Could not reach ${vendor}: something on the network answered in its place${status ? ` (HTTP ${status})` : ""}. Please check your connection.`;

// What each row reads as. Every row has its sentence: a row the native side
// adds without one here fails, so no native text passes as a sentence.
const EXPECTED: Record<string, string> = {
  "anthropic 529 overloaded": "Claude is experiencing high demand. Please try again in a few moments.",
  "anthropic 429 rate limit": "You're sending messages too quickly. Please wait a moment.",
  "anthropic 401 key": badKey,
  "anthropic tls": unreachable("Claude"),
  "anthropic time-out": tooSlow("Claude"),
  "openai 401 invalid key": badKey,
  "openai 429 quota": limited("OpenAI"),
  "gemini 400 bad key": badKey,
  "gemini 400 invalid role": refused("Gemini", 400),
  "gemini 429 exhausted": limited("Gemini"),
  "anthropic 302 portal": inItsPlace("Claude", 302),
  "anthropic 408 page": tooSlow("Claude"),
};
for (const vendor of ["anthropic", "openai", "gemini"] as const) {
  const name = NAMES[vendor];
  for (const kind of ["json", "html", "text", "empty"]) EXPECTED[`${vendor} 503 ${kind}`] = serverError(name, 503);
  for (const kind of ["json", "html", "text", "empty"]) EXPECTED[`${vendor} 400 ${kind}`] = refused(name, 400);
  EXPECTED[`${vendor} 200 html`] = inItsPlace(name);
  for (const status of [503, 200]) EXPECTED[`${vendor} ${status} cut off`] = cutOff(name);
  EXPECTED[`${vendor} refused`] = unreachable(name);
}

const SERVER_EXPECTED: Record<string, string> = {
  "http 401": "Could not connect to Locked: the server answered HTTP 401.",
  "http 404": "Could not connect to Missing: the server answered HTTP 404.",
  "http refused": "Could not reach Away. Check its address and your connection.",
  "stdio start": "Could not start Local.",
  "http 200 cut off": "Halting's answer was cut off before it ended. Please try again.",
  "http 200 portal": "Could not reach Hotel: something on the network answered in its place. Check its address and your connection.",
  "http 302 portal": "Could not reach Lounge: something on the network answered in its place (HTTP 302). Check its address and your connection.",
  "http time-out": "Silent took too long to answer. Please try again.",
  "http dropped": "Dropping closed the connection before answering. Please try again.",
};

describe.skipIf(skipped)(title, () => {
  it("has every row the native side writes", () => {
    expect(rows, `no rows file at ${path}`).not.toBeNull();
    expect(rows!.turns.length).toBeGreaterThanOrEqual(33);
    expect(rows!.servers.map((r) => r.name).sort()).toEqual(Object.keys(SERVER_EXPECTED).sort());
    // A sentence for a row the native side no longer writes is stale.
    expect(Object.keys(EXPECTED).filter((name) => !rows!.turns.some((r) => r.name === name))).toEqual([]);
  });

  it.each(rows?.turns.map((r) => [r.name, r] as const) ?? [])("turn: %s", (_name, row) => {
    const shown = live(row.event, row.vendor);
    expect(reloaded(row.stored, row.vendor)).toBe(shown);
    expect(EXPECTED[row.name], `no sentence for the row "${row.name}"`).toBeDefined();
    expect(shown).toBe(EXPECTED[row.name]);
    // A sentence, never the body a vendor or a page between sent.
    expect(shown).not.toMatch(/[{}<>]|\n/);
  });

  it.each(rows?.servers.map((r) => [r.name, r] as const) ?? [])("tool server: %s", (_name, row) => {
    const desk = { [row.event.desk_id]: emptyDeskMcp() };
    const state = reduceStatus(desk, row.event, 1)[row.event.desk_id].statuses[String(row.event.server_id)];
    const shown = serverFailure(row.serverName, state.error ?? "", state.failure);
    const stored = fromConnectionState(row.stored);
    expect(serverFailure(row.serverName, stored.error ?? "", stored.failure)).toEqual(shown);
    expect(SERVER_EXPECTED[row.name], `no sentence for the row "${row.name}"`).toBeDefined();
    expect(shown).toEqual({ text: SERVER_EXPECTED[row.name], detail: row.event.error });
    // A sentence, never "the server answered HTTP 200": a success status
    // tells nothing of why the connect failed.
    expect(shown.text).not.toMatch(/HTTP 2\d\d|[{}<>]|\n/);
  });
});
