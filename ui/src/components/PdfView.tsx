// PDF pages painted by pdfjs into a canvas. The worker is a build asset of
// ours, started as a module worker from our origin (this pdfjs line no
// longer compiles document functions with eval, so there is nothing to turn off).
import { useEffect, useRef, useState } from "react";
import * as pdfjs from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import * as api from "../api/commands";
import { readFile } from "../api/platform";
import { mark } from "../bridge";
import { OUTSIDE_SCOPE_TEXT, readFailureOf } from "../logic/preview";
import { showFileRejection } from "../logic/resources";

let worker: Worker | null = null;
function ensureWorker(): void {
  if (worker) return;
  worker = new Worker(workerUrl, { type: "module" });
  pdfjs.GlobalWorkerOptions.workerPort = worker;
}

// CMaps and standard font data are build assets of ours (see vite.config.ts).
const dataUrl = (dir: string) => new URL(`/pdfjs/${dir}/`, window.location.href).href;

type Doc = Awaited<ReturnType<typeof pdfjs.getDocument>["promise"]>;

export default function PdfView({ path, name }: { path: string; name: string }) {
  const [doc, setDoc] = useState<Doc | null>(null);
  const [error, setError] = useState<"read" | "outside" | "parse" | null>(null);
  const [page, setPage] = useState(1);
  const [zoom, setZoom] = useState<number | "fit">("fit");
  const canvas = useRef<HTMLCanvasElement>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    let loading: ReturnType<typeof pdfjs.getDocument> | null = null;
    (async () => {
      let bytes: Uint8Array;
      try {
        bytes = await readFile(path);
      } catch (failure) {
        if (live) setError(readFailureOf(failure) === "outside" ? "outside" : "read");
        return;
      }
      try {
        ensureWorker();
        loading = pdfjs.getDocument({
          data: bytes,
          cMapUrl: dataUrl("cmaps"),
          cMapPacked: true,
          standardFontDataUrl: dataUrl("standard_fonts"),
        });
        const loaded = await loading.promise;
        if (live) setDoc(loaded);
      } catch {
        if (live) setError("parse");
      }
    })();
    return () => {
      live = false;
      void loading?.destroy();
    };
  }, [path]);

  useEffect(() => {
    if (!doc || !canvas.current) return;
    let task: { cancel(): void; promise: Promise<void> } | null = null;
    let live = true;
    (async () => {
      const p = await doc.getPage(page);
      if (!live || !canvas.current) return;
      const base = p.getViewport({ scale: 1 });
      const width = box.current?.clientWidth ?? base.width;
      const scale = zoom === "fit" ? Math.max(0.1, (width - 16) / base.width) : zoom;
      const ratio = window.devicePixelRatio || 1;
      const view = p.getViewport({ scale: scale * ratio });
      const c = canvas.current;
      c.width = Math.floor(view.width);
      c.height = Math.floor(view.height);
      c.style.width = `${Math.floor(view.width / ratio)}px`;
      c.style.height = `${Math.floor(view.height / ratio)}px`;
      task = p.render({ canvas: c, viewport: view });
      await task.promise;
      if (live) {
        c.dataset.painted = String(page);
        mark("pdf-page-painted");
      }
    })().catch((err) => {
      if (live && !(err instanceof Error && err.name === "RenderingCancelledException")) console.error("PDF page failed:", err);
    });
    return () => {
      live = false;
      task?.cancel();
    };
  }, [doc, page, zoom]);

  if (error === "read" || error === "outside")
    return (
      <div className="empty">
        {error === "outside" ? (
          <>
            <p>{OUTSIDE_SCOPE_TEXT}</p>
            <p className="hint mono">{path}</p>
          </>
        ) : (
          <>
            <p>Failed to read PDF file. Please check file permissions.</p>
            <p className="hint">{path.split(/[\\/]/).pop() || "document.pdf"}</p>
          </>
        )}
        <button className="btn" onClick={() => void api.open_file_external(path).catch((err) => showFileRejection(name, err))}>
          Open in System PDF Viewer
        </button>
      </div>
    );
  if (error === "parse")
    return (
      <div className="empty">
        <p>Failed to parse PDF file. The file may be corrupted or unsupported.</p>
      </div>
    );
  const current = typeof zoom === "number" ? zoom : 1;
  return (
    <div className="stack" style={{ height: "100%" }}>
      <div className="row" role="toolbar" aria-label="PDF controls">
        <button className="btn btn-small" disabled={!doc || page <= 1} onClick={() => setPage(page - 1)}>
          Previous
        </button>
        <span aria-live="polite">
          Page {doc ? page : "…"} / {doc?.numPages ?? "…"}
        </span>
        <button className="btn btn-small" disabled={!doc || page >= doc.numPages} onClick={() => setPage(page + 1)}>
          Next
        </button>
        <button className="btn btn-small" onClick={() => setZoom(Math.max(0.25, current - 0.25))}>
          −
        </button>
        <span>{zoom === "fit" ? "Fit" : `${Math.round(current * 100)} %`}</span>
        <button className="btn btn-small" onClick={() => setZoom(Math.min(4, current + 0.25))}>
          +
        </button>
        <button className="btn btn-small" onClick={() => setZoom("fit")}>
          Fit width
        </button>
      </div>
      <div ref={box} className="pdf-pages" aria-busy={!doc}>
        <canvas ref={canvas} aria-label={`Page ${page}`} />
      </div>
    </div>
  );
}
