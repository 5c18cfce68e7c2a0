// Which preview a file gets, by its extension, and the helpers the viewers
// share (image MIME types, CSV parsing, byte sizes, why a read failed).
import { reasonOf } from "../api/errors";

export type PreviewKind = "pdf" | "image" | "markdown" | "table" | "code" | "text" | "none";

export const PDF_LIMIT = 100 * 1024 * 1024;
export const IMAGE_LIMIT = 25 * 1024 * 1024;

const IMAGE = ["png", "jpg", "jpeg", "gif", "webp", "svg"];
const CODE = [
  "json", "xml", "yaml", "yml", "toml", "js", "jsx", "ts", "tsx", "py", "rs", "go", "java", "c", "cpp",
  "cs", "php", "rb", "swift", "kt", "scala", "r", "sql", "sh", "bash", "css", "scss", "html", "vue", "svelte",
];

export function extensionOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function previewKind(path: string, size: number | null = null): PreviewKind {
  const ext = extensionOf(path);
  if (ext === "pdf") return size !== null && size > PDF_LIMIT ? "none" : "pdf";
  if (IMAGE.includes(ext)) return size !== null && size > IMAGE_LIMIT ? "none" : "image";
  if (ext === "md" || ext === "markdown") return "markdown";
  if (ext === "csv" || ext === "tsv") return "table";
  if (ext === "txt" || ext === "log") return "text";
  if (CODE.includes(ext)) return "code";
  return "none";
}

export function imageMime(path: string, mime: string | null | undefined): string {
  if (mime) return mime;
  switch (extensionOf(path)) {
    case "png":
      return "image/png";
    case "jpg":
    case "jpeg":
      return "image/jpeg";
    case "gif":
      return "image/gif";
    case "webp":
      return "image/webp";
    case "svg":
      return "image/svg+xml";
    default:
      return "image/jpeg";
  }
}

// A CSV/TSV text as rows of cells: quoted cells may hold the separator,
// doubled quotes and line breaks.
export function parseDelimited(text: string, separator: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (ch === '"') quoted = false;
      else cell += ch;
    } else if (ch === '"' && cell === "") quoted = true;
    else if (ch === separator) {
      row.push(cell);
      cell = "";
    } else if (ch === "\n" || ch === "\r") {
      if (ch === "\r" && text[i + 1] === "\n") i++;
      row.push(cell);
      rows.push(row);
      row = [];
      cell = "";
    } else cell += ch;
  }
  if (cell !== "" || row.length) {
    row.push(cell);
    rows.push(row);
  }
  return rows;
}

// The one size text of the interface: 47 B, 1.5 KB, 12 KB, 48 MB. The unit
// is chosen after rounding, so 1,048,575 B reads "1.0 MB", not "1024 KB".
export function formatSize(bytes: number | null | undefined): string {
  if (bytes == null) return "—";
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  for (let unit = 0; ; unit++) {
    const text = value < 9.95 ? value.toFixed(1) : value.toFixed(0);
    if (Number(text) < 1024 || unit === units.length - 1) return `${text} ${units[unit]}`;
    value /= 1024;
  }
}

// The native side refuses a read of a file outside the folders the page may
// read with this text, and only such a read (held to the native text by
// tests/main/page_patterns_itest.cpp).
const OUTSIDE_SCOPE = /^forbidden path: /;

export const OUTSIDE_SCOPE_TEXT = "This file lies outside the folders the viewer may read.";

// Why a viewer's file read failed: the file lies outside the folders the
// viewer may read, or anything else (gone, unreadable), which keeps the
// viewer's own text.
export type ReadFailure = "outside" | "other";

export function readFailureOf(error: unknown): ReadFailure {
  return OUTSIDE_SCOPE.test(reasonOf(error)) ? "outside" : "other";
}
