// Platform commands ("plugin:{module}|{command}"): dialogs, file reads,
// opening outside the application, the version and the updater. The native
// side checks each against the page's access rights.
import { Channel, invoke } from "../bridge";
import { base64ToBytes } from "../bridge/bytes";
import type { DownloadEvent } from "./wire";

export type { ChannelMessage, DownloadEvent, DownloadEvents } from "./wire";

export type OpenAnswer = string | string[] | null;

type NoArgs = Record<string, never>;

export interface DialogOpenOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  recursive?: boolean;
}
export interface DialogAskArgs {
  message: string;
  title?: string;
  kind?: "info" | "error";
  yesButtonLabel?: string;
  noButtonLabel?: string;
}
export interface DialogConfirmArgs {
  message: string;
  title?: string;
  kind?: "info" | "error";
  okButtonLabel?: string;
  cancelButtonLabel?: string;
}

export interface UpdateRecord {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: unknown;
}
// The platform calls the page makes, with their argument keys and answers:
// the wrappers below are typed from these rows, and the native side's
// records of them are compared with them (a misspelt option fails the
// contract test, and the native side refuses a key it does not know).
export interface PlatformCalls {
  "plugin:dialog|open": { args: { options: DialogOpenOptions }; answer: OpenAnswer };
  "plugin:dialog|ask": { args: DialogAskArgs; answer: boolean };
  "plugin:dialog|confirm": { args: DialogConfirmArgs; answer: boolean };
  "plugin:fs|read_file": { args: { path: string; options?: { baseDir?: number } }; answer: string | number[] };
  "plugin:shell|open": { args: { path: string; with?: string }; answer: null };
  "plugin:app|version": { args: NoArgs; answer: string };
  "plugin:updater|check": { args: NoArgs; answer: UpdateRecord | null };
  "plugin:updater|download_and_install": { args: { rid: number; onEvent: Channel<DownloadEvent> }; answer: null };
  "plugin:process|restart": { args: NoArgs; answer: null };
}

type PlatformName = keyof PlatformCalls;
const platform = <K extends PlatformName>(
  name: K,
  ...args: PlatformCalls[K]["args"] extends NoArgs ? [] : [PlatformCalls[K]["args"]]
): Promise<PlatformCalls[K]["answer"]> => invoke<PlatformCalls[K]["answer"]>(name, (args[0] ?? {}) as Record<string, unknown>);

export const dialogOpen = (title: string) => platform("plugin:dialog|open", { options: { title, multiple: true, directory: false } });

// The page always names the title, kind and yes label of what it asks.
export const dialogAsk = (options: Required<Omit<DialogAskArgs, "noButtonLabel">> & Pick<DialogAskArgs, "noButtonLabel">) =>
  platform("plugin:dialog|ask", options);

// Confirmations act only on an explicit yes; a refused dialog counts as no.
export async function confirm(message: string): Promise<boolean> {
  try {
    return (await platform("plugin:dialog|confirm", { message })) === true;
  } catch (error) {
    console.error("confirmation dialog failed:", error);
    return false;
  }
}

// The native side answers file bytes as a base64 text; an array of numbers
// is accepted too.
export const readFileBase64 = async (path: string): Promise<string> => {
  const value: string | ArrayLike<number> = await platform("plugin:fs|read_file", { path });
  if (typeof value === "string") return value;
  const bytes = value instanceof Uint8Array ? value : Uint8Array.from(value);
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
};

export const readFile = async (path: string) => {
  const value: string | ArrayLike<number> = await platform("plugin:fs|read_file", { path });
  if (typeof value === "string") return base64ToBytes(value);
  return value instanceof Uint8Array ? value : Uint8Array.from(value);
};

export const shellOpen = (path: string) => platform("plugin:shell|open", { path });
export const appVersion = () => platform("plugin:app|version");

export const updaterCheck = () => platform("plugin:updater|check");
export const updaterDownloadAndInstall = (rid: number, onEvent: Channel<DownloadEvent>) =>
  platform("plugin:updater|download_and_install", { rid, onEvent });
export const processRestart = () => platform("plugin:process|restart");

// The last path component: split at "/", then at "\", else "file".
export function fileNameOf(path: string): string {
  const slash = path.split("/").pop() ?? "";
  const back = slash.split("\\").pop() ?? "";
  return back || "file";
}

// One list of paths from an open-dialog answer.
export function pathsOf(answer: OpenAnswer): string[] {
  if (answer == null) return [];
  return Array.isArray(answer) ? answer : [answer];
}
