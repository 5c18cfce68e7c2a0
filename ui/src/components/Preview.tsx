// The file preview: a modal at 90 % of the window, chosen by extension.
// Images come as base64 file bytes; text kinds through the native text read.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as api from "../api/commands";
import { readFileBase64 } from "../api/platform";
import type { Resource } from "../api/types";
import { extensionOf, formatSize, imageMime, OUTSIDE_SCOPE_TEXT, parseDelimited, previewKind, readFailureOf, type ReadFailure } from "../logic/preview";
import { CodeBlock } from "./CodeBlock";
import { ToastSlot, useModal } from "./focus";
import { Markdown } from "./Markdown";
import "../styles/screens.css";
import { asSent } from "../logic/rejections";
import { goneFromDiskText, missingFileText, showFileRejection } from "../logic/resources";
import type { Notice, PreviewTarget } from "../stores";
import { NoticeText } from "./Notice";
import { loadChunk } from "../render/chunks";

const PdfView = lazy(() => loadChunk(() => import("./PdfView")));


function fileName(path: string): string {
  return path.split(/[\\/]/).pop() || "file";
}

export function Preview({ target, onClose }: { target: PreviewTarget; onClose: () => void }) {
  const [resource, setResource] = useState<Pick<Resource, "path" | "name" | "size_bytes" | "mime_type"> & Partial<Pick<Resource, "is_available">> | null>(
    target.path ? { path: target.path, name: target.name ?? fileName(target.path), size_bytes: null, mime_type: null } : null,
  );
  const [missing, setMissing] = useState(false);
  // The record says its file is gone from disk (or the body found it gone
  // while reading): no size, nothing to open.
  const [goneOnRead, setGoneOnRead] = useState(false);
  const foundGone = useCallback(() => setGoneOnRead(true), []);
  const gone = goneOnRead || (resource != null && "is_available" in resource && resource.is_available === false);

  useEffect(() => {
    if (!target.resourceId) return;
    api.get_resource(target.resourceId).then(setResource, () => setMissing(true));
  }, [target.resourceId]);

  const box = useRef<HTMLDivElement>(null);
  useModal(box, onClose);

  return (
    <div className="scrim" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} className="dialog preview" role="dialog" aria-modal="true" aria-label={`Preview of ${resource?.name ?? "file"}`}>
        <div className="row-between preview-head">
          <div className="stack" style={{ gap: 0, minWidth: 0 }}>
            <strong className="ellipsis">{resource?.name ?? target.name ?? "File"}</strong>
            {!gone && <span className="hint">{formatSize(resource?.size_bytes)}</span>}
          </div>
          <div className="row">
            {resource && !gone && (
              <button className="btn btn-small" onClick={() => void api.open_file_external(resource.path).catch((error) => showFileRejection(resource.name, error))}>
                Open in system viewer
              </button>
            )}
            <button className="icon-btn" aria-label="Close preview" onClick={onClose}>
              ×
            </button>
          </div>
        </div>
        <div className="preview-body">
          {missing ? (
            <p className="empty">This file is no longer available.</p>
          ) : gone && resource ? (
            <p className="empty" role="status">
              {goneFromDiskText(resource.name)}
            </p>
          ) : resource ? (
            <Body name={resource.name} path={resource.path} size={resource.size_bytes} mime={resource.mime_type} onGone={foundGone} />
          ) : (
            <div className="skeleton" style={{ height: 240 }} aria-busy="true" />
          )}
        </div>
        <ToastSlot />
      </div>
    </div>
  );
}

// `onGone`: the file was found gone from disk while it was read.
function Body({ name, path, size, mime, onGone }: { name: string; path: string; size: number | null; mime: string | null; onGone: () => void }) {
  const kind = previewKind(path, size);
  switch (kind) {
    case "pdf":
      return (
        <Suspense fallback={<div className="skeleton" style={{ height: 240 }} aria-busy="true" />}>
          <PdfView path={path} name={name} />
        </Suspense>
      );
    case "image":
      return <ImageView path={path} mime={mime} />;
    case "none":
      return <p className="empty">No preview for this file.</p>;
    default:
      return <TextView name={name} path={path} kind={kind} onGone={onGone} />;
  }
}

function ImageView({ path, mime }: { path: string; mime: string | null }) {
  const [src, setSrc] = useState<string | null>(null);
  const [failed, setFailed] = useState<ReadFailure | null>(null);
  useEffect(() => {
    let live = true;
    readFileBase64(path).then(
      (b64) => live && setSrc(`data:${imageMime(path, mime)};base64,${b64}`),
      (error) => live && setFailed(readFailureOf(error)),
    );
    return () => {
      live = false;
    };
  }, [path, mime]);
  if (failed)
    return (
      <div className="empty">
        <p>{failed === "outside" ? OUTSIDE_SCOPE_TEXT : "Unable to load image"}</p>
        <p className="hint mono">{path}</p>
      </div>
    );
  if (!src) return <div className="skeleton" style={{ height: 240 }} aria-busy="true" />;
  return <img className="preview-image" src={src} alt={fileName(path)} onError={() => setFailed("other")} />;
}

function TextView({ name, path, kind, onGone }: { name: string; path: string; kind: "markdown" | "table" | "code" | "text"; onGone: () => void }) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<Notice | null>(null);
  useEffect(() => {
    let live = true;
    // The preview's body is the place for its failure, and the reason says
    // what is wrong with the file (unreadable, not text); a file gone from
    // disk is said by the preview itself, as from its record.
    api.read_file_content(path).then(
      (t) => live && setText(t),
      (err) => {
        if (!live) return;
        if (missingFileText(name, err)) onGone();
        else setError(asSent(err));
      },
    );
    return () => {
      live = false;
    };
  }, [path, name, onGone]);
  if (error)
    return (
      <div className="error-text" role="alert">
        <NoticeText notice={error} />
      </div>
    );
  if (text === null) return <div className="skeleton" style={{ height: 240 }} aria-busy="true" />;
  if (kind === "markdown") return <Markdown text={text} />;
  if (kind === "table") return <TableView text={text} separator={extensionOf(path) === "tsv" ? "\t" : ","} />;
  if (kind === "code") return <CodeBlock code={text} lang={extensionOf(path)} />;
  return <pre className="preview-text">{text}</pre>;
}

const TABLE_ROWS = 1000;

function TableView({ text, separator }: { text: string; separator: string }) {
  const rows = useMemo(() => parseDelimited(text, separator), [text, separator]);
  if (!rows.length) return <p className="hint">The file is empty.</p>;
  const [head, ...body] = rows;
  return (
    <div style={{ overflow: "auto" }}>
      <table className="data-table">
        <thead>
          <tr>
            {head.map((c, i) => (
              <th key={i}>{c}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {body.slice(0, TABLE_ROWS).map((r, i) => (
            <tr key={i}>
              {r.map((c, j) => (
                <td key={j}>{c}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      {body.length > TABLE_ROWS && <p className="hint">Showing the first {TABLE_ROWS} rows.</p>}
    </div>
  );
}
