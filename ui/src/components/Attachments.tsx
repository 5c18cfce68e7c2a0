// Chips for the files a sent message carried: name and kind from the
// resource record, a thumbnail for images; a chip opens the preview. A
// resource deleted since reads as gone and opens nothing. The preview
// itself opens over the window (PreviewHost).
import { File, FileImage, FileText } from "lucide-react";
import { lazy, Suspense, useEffect, useState } from "react";
import * as api from "../api/commands";
import { readFileBase64 } from "../api/platform";
import type { Resource } from "../api/types";
import { imageMime, previewKind } from "../logic/preview";
import { openPreview, ui } from "../stores";
import { useStore } from "../stores/createStore";

const Preview = lazy(() => import("./Preview").then((m) => ({ default: m.Preview })));

// One lookup per resource id for the page's life: chips of a long
// conversation re-render and re-mount without asking again. A failed lookup
// is not kept, so a later mount asks again.
const lookups = new Map<string, Promise<Resource | null>>();
function lookup(id: string): Promise<Resource | null> {
  let found = lookups.get(id);
  if (!found) {
    found = api.get_resource(id).then(
      (r) => r,
      (err) => {
        lookups.delete(id);
        // Gone, or unreadable: the chip says so; the cause is in the log.
        console.warn("Attachment lookup failed:", err);
        return null;
      },
    );
    lookups.set(id, found);
  }
  return found;
}

const thumbs = new Map<string, Promise<string | null>>();
function thumbnail(r: Resource): Promise<string | null> {
  let found = thumbs.get(r.id);
  if (!found) {
    found = readFileBase64(r.path).then(
      (b64) => `data:${imageMime(r.path, r.mime_type)};base64,${b64}`,
      () => null,
    );
    thumbs.set(r.id, found);
  }
  return found;
}

type Looked = { state: "loading" } | { state: "gone" } | { state: "found"; resource: Resource };

function useResource(id: string): Looked {
  const [looked, setLooked] = useState<Looked>({ state: "loading" });
  useEffect(() => {
    let live = true;
    void lookup(id).then((r) => live && setLooked(r ? { state: "found", resource: r } : { state: "gone" }));
    return () => {
      live = false;
    };
  }, [id]);
  return looked;
}

export function SentAttachments({ ids }: { ids: string[] }) {
  return (
    <ul className="chips sent-chips" aria-label={`${ids.length} attachment${ids.length === 1 ? "" : "s"}`}>
      {ids.map((id) => (
        <li key={id}>
          <SentChip id={id} />
        </li>
      ))}
    </ul>
  );
}

function SentChip({ id }: { id: string }) {
  const looked = useResource(id);
  const resource = looked.state === "found" ? looked.resource : null;
  const image = resource != null && previewKind(resource.path, resource.size_bytes) === "image";
  const [thumb, setThumb] = useState<string | null>(null);
  useEffect(() => {
    if (!image || !resource) return;
    let live = true;
    void thumbnail(resource).then((src) => live && setThumb(src));
    return () => {
      live = false;
    };
  }, [image, resource]);
  if (looked.state === "loading") return <span className="attach-chip skeleton" aria-busy="true" style={{ width: 120 }} />;
  if (!resource)
    return (
      <span className="attach-chip gone" title="This file is no longer available.">
        <File size={14} aria-hidden /> File no longer available
      </span>
    );
  const Icon = image ? FileImage : FileText;
  return (
    <button className="attach-chip" title={resource.path} aria-label={`Preview ${resource.name}`} onClick={() => openPreview({ resourceId: resource.id })}>
      {thumb ? <img className="chip-thumb" src={thumb} alt="" /> : <Icon size={14} aria-hidden />}
      <span className="ellipsis">{resource.name}</span>
    </button>
  );
}

// The preview opened from anywhere in the window.
export function PreviewHost() {
  const target = useStore(ui, (s) => s.preview);
  if (!target) return null;
  return (
    <Suspense fallback={null}>
      <Preview target={target} onClose={() => ui.set((s) => ({ ...s, preview: null }))} />
    </Suspense>
  );
}
