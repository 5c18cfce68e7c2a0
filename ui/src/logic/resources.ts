// How the resources screen names a file's type: one rule for every row,
// whichever way the file was added. The store fills `file_type` for some
// files and not others (its `resource_type` is a broad kind, "text"), so
// the name's extension comes first.
import { failureOf, reasonOf } from "../api/errors";
import type { Resource } from "../api/types";
import { toast } from "../stores";
import { showRejection } from "./rejections";

export function resourceTypeOf(r: Pick<Resource, "name" | "file_type" | "resource_type">): string {
  const dot = r.name.lastIndexOf(".");
  if (dot > 0 && dot < r.name.length - 1) return r.name.slice(dot + 1).toLowerCase();
  return (r.file_type || r.resource_type || "").toLowerCase();
}

// The one sentence for a file gone from disk, on every path that previews,
// opens, attaches or sends it.
export const goneFromDiskText = (name: string) => `${name} is no longer on disk`;

// What a failure to open a file says when the native side found the file
// gone from disk (its facts' reason, never its text); null for any other
// failure, which is worded by its class.
export function missingFileText(name: string, error: unknown): string | null {
  return failureOf(error)?.reason === "file_missing" ? goneFromDiskText(name) : null;
}

// A failure to open or read file `name`: a gone file by its sentence (the
// native text under Details), any other by its class. True when gone.
export function showFileRejection(name: string, error: unknown): boolean {
  const gone = missingFileText(name, error);
  if (!gone) {
    showRejection(error);
    return false;
  }
  toast(gone, "error", reasonOf(error));
  return true;
}

// A failure to attach file `name`.
export function attachFailureText(name: string, error: unknown): string {
  return missingFileText(name, error) ?? `Failed to attach file: ${reasonOf(error)}`;
}
