// Platform commands ("plugin:{module}|{command}"): dialogs, file reads,
// opening outside the application, the version and the updater. The native
// side checks each against the page's access rights.
import { Channel, invoke } from "../bridge";
import { base64ToBytes } from "../logic/preview";

export type OpenAnswer = string | string[] | null;

export const dialogOpen = (title: string) =>
  invoke<OpenAnswer>("plugin:dialog|open", { options: { title, multiple: true, directory: false } });

export const dialogAsk = (options: {
  message: string;
  title: string;
  kind: "info" | "error";
  yesButtonLabel: string;
  noButtonLabel?: string;
}) => invoke<boolean>("plugin:dialog|ask", options);

// Confirmations act only on an explicit yes; a refused dialog counts as no.
export async function confirm(message: string): Promise<boolean> {
  try {
    return (await invoke<boolean>("plugin:dialog|confirm", { message })) === true;
  } catch (error) {
    console.error("confirmation dialog failed:", error);
    return false;
  }
}

// The native side answers file bytes as a base64 text; an array of numbers
// is accepted too.
export const readFileBase64 = async (path: string): Promise<string> => {
  const value = await invoke<string | ArrayLike<number>>("plugin:fs|read_file", { path });
  if (typeof value === "string") return value;
  const bytes = value instanceof Uint8Array ? value : Uint8Array.from(value);
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
};

export const readFile = async (path: string) => {
  const value = await invoke<string | ArrayLike<number> | Uint8Array>("plugin:fs|read_file", { path });
  if (typeof value === "string") return base64ToBytes(value);
  return value instanceof Uint8Array ? value : Uint8Array.from(value as ArrayLike<number>);
};

export const shellOpen = (path: string) => invoke<null>("plugin:shell|open", { path });
export const appVersion = () => invoke<string>("plugin:app|version");

export interface UpdateRecord {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
}
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export const updaterCheck = () => invoke<UpdateRecord | null>("plugin:updater|check");
export const updaterDownloadAndInstall = (rid: number, onEvent: Channel<DownloadEvent>) =>
  invoke<null>("plugin:updater|download_and_install", { rid, onEvent });
export const processRestart = () => invoke<null>("plugin:process|restart");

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
