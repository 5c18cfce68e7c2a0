// The composer's draft: its text and attached files, kept per conversation
// (logic/drafts.ts) across screens, reloads and restarts; how files join it
// (chosen, dropped, picked from the resources) and which of them are gone.
import { X } from "lucide-react";
import { useEffect, useState } from "react";
import * as api from "../api/commands";
import { reasonOf } from "../api/errors";
import { dialogOpen, fileNameOf, pathsOf } from "../api/platform";
import type { Attachment } from "../logic/conversations";
import { draftOf, updateDraft } from "../logic/drafts";
import { CHAT_DROP_EVENT } from "../logic/drops";
import { formatSize } from "../logic/preview";
import { goneChipText, knownSize, missingAttachments, rememberResource, removedResources, type GoneKind } from "../logic/resourceCache";
import { attachFailureText, goneFromDiskText } from "../logic/resources";
import { drafts, openPreview, toast } from "../stores";
import { useStore } from "../stores/createStore";
import { focusWhenReady } from "./focus";

// The open conversation's draft. Text typed before a conversation is open
// (the start-up still opening one) is held here, then moved into the
// conversation's draft.
export function useDraft(conversationId: number | null): {
  draft: string;
  attachments: Attachment[];
  setDraft: (text: string) => void;
} {
  const stored = useStore(drafts, (all) => draftOf(all, conversationId));
  const [loose, setLoose] = useState("");
  useEffect(() => {
    if (conversationId == null || !loose) return;
    updateDraft(conversationId, (d) => ({ ...d, text: d.text + loose }));
    setLoose("");
  }, [conversationId, loose]);
  return {
    draft: conversationId == null ? loose : stored.text,
    attachments: conversationId == null ? [] : stored.attachments,
    setDraft: (text: string) => {
      if (conversationId == null) setLoose(text);
      else updateDraft(conversationId, (d) => ({ ...d, text }));
    },
  };
}

// A file chosen or dropped by the user, added to the resources (or found
// there) so the message can refer to it by id.
async function attachmentOf(path: string): Promise<Attachment> {
  const resource = await api.add_or_get_resource(path);
  if (!resource?.id) throw new Error("Invalid resource returned from backend: " + JSON.stringify(resource));
  rememberResource(resource);
  return { id: resource.id, name: fileNameOf(path), path, size: resource.size_bytes };
}

// The list with `attachment` added, unless a resource is already attached.
function withAttachment(list: Attachment[], attachment: Attachment): Attachment[] {
  return list.some((x) => x.id === attachment.id) ? list : [...list, attachment];
}

// Attaches to the draft of the conversation that was open when the user
// chose or dropped the file, even if another one opened meanwhile.
export function attachTo(conversationId: number | null, attachment: Attachment): void {
  if (conversationId != null) updateDraft(conversationId, (d) => ({ ...d, attachments: withAttachment(d.attachments, attachment) }));
}

// Files chosen in the system's dialog, attached to the draft of the
// conversation open when asked, in order; the first that fails stops the
// rest.
export async function attachFiles(conversationId: number | null): Promise<void> {
  let answer;
  try {
    answer = await dialogOpen("Select files to attach");
  } catch (error) {
    toast(`Failed to attach file: ${reasonOf(error)}`, "error");
    return;
  }
  for (const path of pathsOf(answer)) {
    try {
      attachTo(conversationId, await attachmentOf(path));
    } catch (error) {
      toast(attachFailureText(fileNameOf(path), error), "error");
      return;
    }
  }
}

// Files dropped on the chat: every path is tried, each failure toasted.
export function useDroppedFiles(conversationId: number | null): void {
  useEffect(() => {
    const onDrop = async (e: Event) => {
      for (const path of (e as CustomEvent<string[]>).detail ?? []) {
        try {
          attachTo(conversationId, await attachmentOf(path));
        } catch (error) {
          toast(attachFailureText(fileNameOf(path), error), "error");
        }
      }
    };
    window.addEventListener(CHAT_DROP_EVENT, onDrop);
    return () => window.removeEventListener(CHAT_DROP_EVENT, onDrop);
  }, [conversationId]);
}

// Which of a draft's attachments are gone: looked at when the draft shows
// or changes, when a resource is removed in the page, when the window is
// come back to (a file may have been deleted meanwhile), and on `recheck`.
export function useMissingAttachments(attachments: Attachment[]): { missing: ReadonlyMap<string, GoneKind>; recheck: () => void } {
  const ids = attachments.map((a) => a.id).join("\n");
  const removed = useStore(removedResources, (s) => s);
  const [round, setRound] = useState(0);
  const [missing, setMissing] = useState<ReadonlyMap<string, GoneKind>>(new Map());
  useEffect(() => {
    const again = () => setRound((n) => n + 1);
    window.addEventListener("focus", again);
    return () => window.removeEventListener("focus", again);
  }, []);
  useEffect(() => {
    if (!ids) {
      setMissing(new Map());
      return;
    }
    let live = true;
    void missingAttachments(ids.split("\n")).then((found) => live && setMissing(found));
    return () => {
      live = false;
    };
  }, [ids, removed, round]);
  return { missing, recheck: () => setRound((n) => n + 1) };
}

// The draft's files above the input: each opens its preview, a gone one
// says so, and a note says what Send waits for.
export function DraftChips({
  conversationId,
  attachments,
  missing,
}: {
  conversationId: number | null;
  attachments: Attachment[];
  missing: ReadonlyMap<string, GoneKind>;
}) {
  const note = missingNote(attachments, missing);
  return (
    <>
      {attachments.length > 0 && (
        <div className="chips">
          {attachments.map((a) => {
            const gone = missing.get(a.id);
            if (gone) {
              const sentence = gone === "off_disk" ? goneFromDiskText(a.name) : goneChipText(a.name);
              return (
                <span key={a.id} className="attach-chip missing" title={`${a.path}: ${sentence}`}>
                  <span className="chip-name">{a.name}</span>
                  <span className="hint">{gone === "off_disk" ? "no longer on disk" : "no longer available"}</span>
                  <RemoveChip conversationId={conversationId} attachment={a} />
                </span>
              );
            }
            // The file's size now, once the store has answered for it.
            const size = knownSize(a.id) ?? a.size;
            return (
              <span key={a.id} className="attach-chip" title={a.path}>
                <button className="link-btn" aria-label={`Preview ${a.name}`} onClick={() => openPreview({ resourceId: a.id })}>
                  {a.name}
                </button>
                {size != null && <span className="hint">{formatSize(size)}</span>}
                <RemoveChip conversationId={conversationId} attachment={a} />
              </span>
            );
          })}
        </div>
      )}
      {note && (
        <p id="draft-missing" className="draft-missing error-text" role="status">
          {note}
        </p>
      )}
    </>
  );
}

// What Send waits for: the files gone from disk by their sentence, the
// removed ones as no longer available; null when nothing is missing.
export function missingNote(attachments: Attachment[], missing: ReadonlyMap<string, GoneKind>): string | null {
  const named = (kind: GoneKind) => attachments.filter((a) => missing.get(a.id) === kind).map((a) => a.name);
  const offDisk = named("off_disk");
  const removed = named("removed");
  const count = offDisk.length + removed.length;
  if (!count) return null;
  const said = (names: string[], what: string) => `${names.join(", ")} ${names.length === 1 ? "is" : "are"} ${what}.`;
  const parts = [offDisk.length ? said(offDisk, "no longer on disk") : "", removed.length ? said(removed, "no longer available") : ""];
  return `${parts.filter(Boolean).join(" ")} Remove ${count === 1 ? "it" : "them"} to send.`;
}

function RemoveChip({ conversationId, attachment: a }: { conversationId: number | null; attachment: Attachment }) {
  return (
    <button
      className="icon-btn"
      style={{ width: 22, height: 22 }}
      aria-label={`Remove ${a.name}`}
      onClick={() => {
        if (conversationId == null) return;
        updateDraft(conversationId, (d) => ({ ...d, attachments: d.attachments.filter((x) => x.id !== a.id) }));
        // Its chip goes: writing goes on in the input.
        focusWhenReady(() => document.getElementById("message-input"));
      }}
    >
      <X size={12} aria-hidden />
    </button>
  );
}
