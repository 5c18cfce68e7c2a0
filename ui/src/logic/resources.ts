// How the resources screen names a file's type: one rule for every row,
// whichever way the file was added. The store fills `file_type` for some
// files and not others (its `resource_type` is a broad kind, "text"), so
// the name's extension comes first.
import { failureOf } from "../api/errors";
import type { Resource } from "../api/types";

export function resourceTypeOf(r: Pick<Resource, "name" | "file_type" | "resource_type">): string {
  const dot = r.name.lastIndexOf(".");
  if (dot > 0 && dot < r.name.length - 1) return r.name.slice(dot + 1).toLowerCase();
  return (r.file_type || r.resource_type || "").toLowerCase();
}

// What a failure to open a file says when the native side found the file
// gone from disk (its facts' reason, never its text); null for any other
// failure, which is worded by its class.
export function missingFileText(name: string, error: unknown): string | null {
  return failureOf(error)?.reason === "file_missing" ? `${name} is no longer on disk` : null;
}
