// Chips for the files a sent message carried: name and kind from the
// resource record, a thumbnail for images; a chip opens the preview. A
// resource deleted since, or whose file is gone, reads as gone (by its name
// when the page knows it, or the message kept it) and opens nothing.
import { File, FileImage, FileText } from "lucide-react";
import { useEffect, useState } from "react";
import { readFileBase64 } from "../api/platform";
import type { AttachedFile, Resource } from "../api/types";
import { imageMime, previewKind } from "../logic/preview";
import { goneChipText, knownName, lookupResource, removedResources, thumbnailOf } from "../logic/resourceCache";
import { goneFromDiskText } from "../logic/resources";
import { openPreview } from "../stores";
import { useStore } from "../stores/createStore";

// A chip's thumbnail: the image itself when small, else drawn down to a
// few dozen pixels, so the page keeps kilobytes per image, not the image.
const THUMB_PIXELS = 64;
const SMALL_IMAGE = 48 * 1024;

async function smallImage(r: Resource): Promise<string | null> {
  const full = `data:${imageMime(r.path, r.mime_type)};base64,${await readFileBase64(r.path)}`;
  if (full.length <= SMALL_IMAGE) return full;
  const image = new Image();
  image.src = full;
  await image.decode();
  const scale = Math.min(1, THUMB_PIXELS / Math.max(image.naturalWidth, image.naturalHeight, 1));
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
  canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.drawImage(image, 0, 0, canvas.width, canvas.height);
  return canvas.toDataURL("image/png");
}

type Looked = { state: "loading" } | { state: "gone" } | { state: "found"; resource: Resource };

function useResource(id: string): Looked {
  const [looked, setLooked] = useState<Looked>({ state: "loading" });
  const removed = useStore(removedResources, (s) => s.has(id));
  useEffect(() => {
    if (removed) return;
    let live = true;
    void lookupResource(id).then((r) => live && setLooked(r ? { state: "found", resource: r } : { state: "gone" }));
    return () => {
      live = false;
    };
  }, [id, removed]);
  return removed ? { state: "gone" } : looked;
}

export function SentAttachments({ ids, kept = [] }: { ids: string[]; kept?: AttachedFile[] }) {
  return (
    <ul className="chips sent-chips" aria-label={`${ids.length} attachment${ids.length === 1 ? "" : "s"}`}>
      {ids.map((id) => (
        <li key={id}>
          <SentChip id={id} kept={kept.find((f) => f.id === id) ?? null} />
        </li>
      ))}
    </ul>
  );
}

// A gone file's icon by the kind it had.
const goneIcon = (fileType: string | null | undefined) => (fileType === "image" ? FileImage : fileType === "pdf" || fileType === "text" ? FileText : File);

function SentChip({ id, kept }: { id: string; kept: AttachedFile | null }) {
  const looked = useResource(id);
  const resource = looked.state === "found" ? looked.resource : null;
  const image = resource != null && resource.is_available && previewKind(resource.path, resource.size_bytes) === "image";
  const [thumb, setThumb] = useState<string | null>(null);
  useEffect(() => {
    if (!image || !resource) return;
    let live = true;
    void thumbnailOf(resource, smallImage).then((src) => live && setThumb(src));
    return () => {
      live = false;
    };
  }, [image, resource]);
  if (looked.state === "loading") return <span className="attach-chip skeleton" aria-busy="true" style={{ width: 120 }} />;
  // Removed from the resources, or its file deleted: named when the page
  // knows its name.
  if (!resource || !resource.is_available) {
    const name = resource?.name ?? knownName(id) ?? kept?.name ?? null;
    const Gone = goneIcon(resource?.file_type ?? kept?.file_type);
    // A record whose file is gone says so by the file's sentence; a removed
    // record is no longer available.
    const text = resource ? goneFromDiskText(resource.name) : goneChipText(name);
    return (
      <span className="attach-chip gone" title={resource?.path ?? "This file is no longer available."}>
        <Gone size={14} aria-hidden /> <span className="ellipsis">{text}</span>
      </span>
    );
  }
  const Icon = image ? FileImage : FileText;
  return (
    <button className="attach-chip" title={resource.path} aria-label={`Preview ${resource.name}`} onClick={() => openPreview({ resourceId: resource.id })}>
      {thumb ? <img className="chip-thumb" src={thumb} alt="" /> : <Icon size={14} aria-hidden />}
      <span className="ellipsis">{resource.name}</span>
    </button>
  );
}
