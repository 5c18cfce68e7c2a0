// The chat of the active desk: the open conversation's transcript and the
// message input.
import { BookText, ChevronDown, FileText, Paperclip, Send, Square } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../api/commands";
import { PROVIDERS, type DeskRecord, type Prompt, type Resource } from "../api/types";
import { openNewConversation, sendMessage, stopInteraction } from "../logic/conversations";
import { clearDraft, updateDraft } from "../logic/drafts";
import { workflowStarters } from "../logic/desks";
import { WorkflowDialog } from "./WorkflowDialog";
import { describeRejection, showRejection } from "../logic/rejections";
import { chooseModel, loadModels } from "../logic/models";
import { missingAttachments } from "../logic/resourceCache";
import { PROVIDER_INFO } from "../logic/providers";
import { firstPlaceholder, placeholderCount } from "../logic/promptVariables";
import { afterNextFrame } from "../render/frame";
import { track } from "../logic/session";
import { interactionListeners } from "../logic/startup";
import { connectingCount, connectingNotice } from "../events/mcp";
import { conversations, mcp, modelKey, models, openPreview, prompts, type Notice } from "../stores";
import { shallowEqual, useStore } from "../stores/createStore";
import { attachFiles, attachTo, DraftChips, useDraft, useDroppedFiles, useMissingAttachments } from "./Draft";
import { Transcript } from "./Transcript";
import { ToastHome } from "./Toasts";
import { ProviderMark } from "./ProviderMark";
import { focusWhenReady } from "./focus";
import { NoticeText } from "./Notice";

export function Chat({ desk }: { desk: DeskRecord }) {
  const entry = useStore(
    conversations,
    (s) => {
      const e = s.byDesk[desk.id];
      return { openId: e?.openId ?? null, openFailed: e?.openFailed ?? false };
    },
    shallowEqual,
  );
  useEffect(() => {
    if (conversations.get().byDesk[desk.id]?.openId == null) void openNewConversation(desk.id);
  }, [desk.id]);

  // A starter fills the open conversation's draft.
  const fill = (text: string) => {
    if (entry.openId != null) updateDraft(entry.openId, (d) => ({ ...d, text }));
  };
  return (
    <>
      {/* Toasts float over the transcript, never over the composer. */}
      <div className="chat-stage">
        {entry.openId == null ? (
          <div className="empty" aria-busy={!entry.openFailed}>
            {entry.openFailed ? <p>Creating new conversation...</p> : <div className="spinner" aria-label="Loading" />}
          </div>
        ) : (
          <Transcript
            conversationId={entry.openId}
            empty={<EmptyConversation desk={desk} onStarter={fill} />}
          />
        )}
        <ToastHome />
      </div>
      <Composer desk={desk} conversationId={entry.openId} />
    </>
  );
}

function EmptyConversation({ desk, onStarter }: { desk: DeskRecord; onStarter: (text: string) => void }) {
  const starters = workflowStarters(desk);
  const [docs, setDocs] = useState<Resource[]>([]);
  useEffect(() => {
    if (desk.name !== "Help Desk") return;
    let live = true;
    // The list shows below the heading: the view's first frame comes first.
    afterNextFrame()
      .then(() => (live ? api.get_help_desk_resource_ids() : []))
      .then((ids) => Promise.all(ids.map((id) => api.get_resource(id))))
      .then(
        (list) => live && setDocs(list),
        () => live && setDocs([]),
      );
    return () => {
      live = false;
    };
  }, [desk.name]);
  return (
    <div className="empty">
      <h2>Start a conversation in {desk.name}</h2>
      {starters.length > 0 && (
        <div className="starters">
          {starters.map((s) => (
            <button key={s} className="btn btn-small" onClick={() => onStarter(s)}>
              {s}
            </button>
          ))}
        </div>
      )}
      {docs.length > 0 && (
        <div className="stack" style={{ alignItems: "center" }}>
          <p className="hint">Documents of this desk</p>
          <div className="starters">
            {docs.map((d) => (
              <button key={d.id} className="badge badge-btn" aria-label={`Preview ${d.name}`} onClick={() => openPreview({ resourceId: d.id })}>
                <FileText size={12} aria-hidden style={{ marginRight: 4 }} />
                {d.name}
              </button>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

function Composer({ desk, conversationId }: { desk: DeskRecord; conversationId: number | null }) {
  const busy = useStore(conversations, (s) => (conversationId != null ? (s.transcripts[conversationId]?.busy ?? false) : false));
  const { draft, attachments, setDraft } = useDraft(conversationId);
  const [picker, setPicker] = useState<null | "prompts" | "resources">(null);
  const [slash, setSlash] = useState(false);
  const [workflow, setWorkflow] = useState(false);
  const textarea = useRef<HTMLTextAreaElement>(null);
  // Whether the focus that comes next is a click's, which puts the caret
  // where it clicked; with any other (Tab, the skip link) the caret goes
  // after the draft, where typing goes on.
  const pointerFocus = useRef(false);

  // The desk's prompts for the picker; a failed load is said there (and
  // asked again when the picker opens).
  const [promptsFailure, setPromptsFailure] = useState<Notice | null>(null);
  const loadPrompts = useCallback(
    () =>
      api.get_prompts_for_desk(desk.id).then(
        (list) => {
          prompts.set((s) => ({ ...s, [desk.id]: list }));
          setPromptsFailure(null);
        },
        (err) => setPromptsFailure(describeRejection(err, "Prompts could not be loaded.")),
      ),
    [desk.id],
  );

  // The selector names the model and the prompts wait for "/": neither is
  // needed for the view's first frame.
  useEffect(() => {
    let live = true;
    void afterNextFrame().then(() => {
      if (!live) return;
      void loadModels();
      void loadPrompts();
    });
    return () => {
      live = false;
    };
  }, [loadPrompts]);

  useEffect(() => {
    const el = textarea.current;
    if (!el) return;
    el.style.height = "auto";
    // An empty input is one line, whatever was measured while hidden.
    if (draft) el.style.height = `${Math.min(el.scrollHeight, 24 * 8 + 16)}px`;
  }, [draft]);

  // Attached files that are gone (removed, or deleted outside): shown on
  // their chips, and Send waits until they are taken off the draft.
  const { missing, recheck } = useMissingAttachments(attachments);
  const anyMissing = attachments.some((a) => missing.has(a.id));
  // Servers still connecting offer no tools yet: said before the user sends,
  // never found out from an answer given without them.
  const stillConnecting = connectingNotice(useStore(mcp, (s) => connectingCount(s[desk.id])));
  const sendNotes = [anyMissing ? "draft-missing" : "", stillConnecting ? "servers-connecting" : ""].filter(Boolean).join(" ");
  const canSend = !busy && conversationId != null && draft.trim() !== "" && !anyMissing;
  const send = async () => {
    if (!canSend || conversationId == null) return;
    const content = draft;
    const files = attachments;
    // Asked afresh: a file may have gone since the chips last looked.
    if (files.length && (await missingAttachments(files.map((a) => a.id))).size) {
      recheck();
      return;
    }
    clearDraft(conversationId);
    await interactionListeners;
    await sendMessage(desk.id, conversationId, content, files);
  };

  useDroppedFiles(conversationId);

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    } else if (e.key === "/" && draft === "") {
      e.preventDefault();
      setSlash(true);
      setPicker("prompts");
    }
  };

  // Closed by a key (Esc, a pick): writing goes on in the input. Closed
  // because focus went elsewhere: it stays there.
  const closePicker = (byKey: boolean) => {
    setPicker(null);
    if (byKey) focusWhenReady(() => textarea.current);
  };

  const usePrompt = (p: Prompt) => {
    setPicker(null);
    setDraft(p.content);
    void track("prompt_used", { variable_count: placeholderCount(p.content), slash_command: slash });
    setSlash(false);
    requestAnimationFrame(() => {
      const el = textarea.current;
      if (!el) return;
      el.focus();
      const at = firstPlaceholder(p.content);
      if (at) el.setSelectionRange(at.start, at.end);
    });
  };

  return (
    <>
      {/* Outside the composer, whose own field rules (a borderless textarea)
          are not the dialog's. */}
      {workflow && conversationId != null && (
        <WorkflowDialog deskId={desk.id} conversationId={conversationId} onClose={() => setWorkflow(false)} />
      )}
      <div className="composer">
        <div className="composer-inner">
          {picker === "prompts" && (
            <PromptPicker deskId={desk.id} failure={promptsFailure} onRetry={loadPrompts} onPick={usePrompt} onClose={closePicker} />
          )}
          {picker === "resources" && (
            <ResourcePicker
              onPick={(r) => {
                closePicker(true);
                attachTo(conversationId, { id: r.id, name: r.name, path: r.path, size: r.size_bytes });
              }}
              onClose={closePicker}
            />
          )}
          <DraftChips conversationId={conversationId} attachments={attachments} missing={missing} />
          {stillConnecting && (
            <p id="servers-connecting" className="composer-status" role="status">
              <span className="spinner" aria-hidden />
              {stillConnecting}
            </p>
          )}
          <label htmlFor="message-input" className="sr-only">
            Message
          </label>
          <textarea
            id="message-input"
            ref={textarea}
            rows={1}
            placeholder={`Message ${desk.name}`}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={onKeyDown}
            onMouseDown={() => {
              pointerFocus.current = true;
            }}
            onMouseUp={() => {
              pointerFocus.current = false;
            }}
            onFocus={(e) => {
              const el = e.currentTarget;
              // WebKit puts the caret of a textarea focused without a
              // selection of its own at the start, after this handler.
              if (!pointerFocus.current) {
                setTimeout(() => {
                  if (document.activeElement === el && el.selectionStart === 0 && el.selectionEnd === 0) {
                    el.setSelectionRange(el.value.length, el.value.length);
                  }
                }, 0);
              }
              pointerFocus.current = false;
            }}
          />
          <div className="composer-bar">
            <button className="icon-btn" aria-label="Attach files" onClick={() => void attachFiles(conversationId)}>
              <Paperclip size={20} aria-hidden />
            </button>
            <button className="icon-btn" aria-label="Attach from resources" onClick={() => setPicker(picker === "resources" ? null : "resources")}>
              <FileText size={20} aria-hidden />
            </button>
            <button className="icon-btn" aria-label="Prompts" onClick={() => { setSlash(false); setPicker(picker === "prompts" ? null : "prompts"); }}>
              <BookText size={20} aria-hidden />
            </button>
            <ModelSelector />
            <button className="btn btn-ghost btn-small" disabled={conversationId == null || busy} onClick={() => setWorkflow(true)}>
              Workflow
            </button>
            <span className="spacer" />
            {busy ? (
              <button
                className="btn btn-small"
                onClick={() => {
                  if (conversationId == null) return;
                  // Send takes this button's place, disabled while the input
                  // is empty: writing goes on in the input.
                  focusWhenReady(() => textarea.current);
                  void stopInteraction(conversationId);
                }}
              >
                <Square size={14} aria-hidden /> Stop interaction
              </button>
            ) : (
              <button
                className="btn btn-primary btn-small"
                aria-label="Send"
                aria-describedby={sendNotes || undefined}
                disabled={!canSend}
                onClick={() => {
                  // Stop takes this button's place: writing goes on in
                  // the input.
                  focusWhenReady(() => textarea.current);
                  void send();
                }}
              >
                <Send size={14} aria-hidden /> Send
              </button>
            )}
          </div>
        </div>
      </div>
    </>
  );
}

function ModelSelector() {
  const state = useStore(models, (s) => s);
  const value = state.active ? modelKey(state.active) : "";
  const label = (key: string) => state.infos[key]?.displayName ?? key.split(":")[1];
  // Closed, the selector names the model only; context size and badges are
  // in the open list. The native select lies transparent over the name, so
  // the list, keys and reading order stay the platform's.
  return (
    <span className="model-select">
      {state.active && <ProviderMark provider={state.active.provider} />}
      <span className="model-name" aria-hidden>
        {value ? label(value) : "Model"}
      </span>
      <ChevronDown size={14} aria-hidden />
    <select
      aria-label="Model"
      value={value}
      onChange={(e) => {
        const [provider, ...rest] = e.target.value.split(":");
        void chooseModel({ provider: provider as never, model: rest.join(":") }).catch((error) => showRejection(error));
      }}
    >
      {!value && <option value="">Model</option>}
      {state.active && !PROVIDERS.some((p) => state.models[p]?.some((m) => modelKey(m) === value)) && (
        <option value={value}>{label(value)}</option>
      )}
      {PROVIDERS.map((p) => (
        <optgroup key={p} label={PROVIDER_INFO[p].name}>
          {(state.models[p] ?? []).map((m) => {
            const key = modelKey(m);
            const info = state.infos[key];
            const badges = [info?.supportsVision ? "vision" : "", info?.supportsTools ? "tools" : ""].filter(Boolean).join(", ");
            return (
              <option key={key} value={key} disabled={!state.keyStatus[p]?.isSet}>
                {label(key)}
                {info ? ` · ${Math.round(info.contextWindow / 1000)}k` : ""}
                {badges ? ` · ${badges}` : ""}
              </option>
            );
          })}
          {!state.keyStatus[p]?.isSet && <option disabled>No key for {PROVIDER_INFO[p].name}</option>}
        </optgroup>
      ))}
    </select>
    </span>
  );
}

function PromptPicker({
  deskId,
  failure,
  onRetry,
  onPick,
  onClose,
}: {
  deskId: string;
  failure: Notice | null;
  onRetry: () => void;
  onPick: (p: Prompt) => void;
  onClose: (byKey: boolean) => void;
}) {
  const list = useStore(prompts, (s) => s[deskId] ?? []);
  // A list that failed to load is asked again as the picker opens.
  const failedAtOpen = useRef(failure !== null);
  useEffect(() => {
    if (failedAtOpen.current) onRetry();
  }, [onRetry]);
  return (
    <Picker label="Prompts" items={list} text={(p) => p.title} onPick={onPick} onClose={onClose} empty="No prompts in this desk yet." failure={failure} />
  );
}

function ResourcePicker({ onPick, onClose }: { onPick: (r: Resource) => void; onClose: (byKey: boolean) => void }) {
  const [list, setList] = useState<Resource[]>([]);
  const [failure, setFailure] = useState<Notice | null>(null);
  useEffect(() => {
    // A file gone from disk is listed (the Resources view marks it) but cannot be sent.
    api.list_resources({ Recent: { limit: 100 } }).then(
      (rows) => setList(rows.filter((r) => r.is_available)),
      (err) => setFailure(describeRejection(err, "Resources could not be loaded.")),
    );
  }, []);
  return <Picker label="Resources" items={list} text={(r) => r.name} onPick={onPick} onClose={onClose} empty="No resources yet." failure={failure} />;
}

// A searchable list over the message input: typing filters the items by
// their text, arrows move the choice, Enter or a click picks it.
function Picker<T extends { id: string | number }>(props: {
  label: string;
  items: T[];
  text: (item: T) => string;
  onPick: (item: T) => void;
  onClose: (byKey: boolean) => void;
  empty: string;
  // Why the list could not be loaded, said in place of the empty text.
  failure?: Notice | null;
}) {
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const shown = props.items.filter((item) => props.text(item).toLowerCase().includes(query.toLowerCase()));
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") props.onClose(true);
    else if (e.key === "ArrowDown") {
      e.preventDefault();
      setAt(Math.min(at + 1, shown.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setAt(Math.max(at - 1, 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (shown[at]) props.onPick(shown[at]);
    }
  };
  return (
    <div className="popover">
      <input
        className="input"
        role="combobox"
        aria-expanded="true"
        aria-controls="picker-list"
        aria-activedescendant={shown.length ? `opt-${at}` : undefined}
        aria-label={`Search ${props.label.toLowerCase()}`}
        placeholder={`Search ${props.label.toLowerCase()}`}
        value={query}
        autoFocus
        onChange={(e) => {
          setQuery(e.target.value);
          setAt(0);
        }}
        onKeyDown={onKeyDown}
        onBlur={() => props.onClose(false)}
        style={{ marginBottom: 4 }}
      />
      <div id="picker-list" role="listbox" aria-label={props.label}>
        {shown.length ? (
          shown.map((item, i) => (
            <div key={item.id} id={`opt-${i}`} role="option" aria-selected={i === at} onMouseDown={(e) => { e.preventDefault(); props.onPick(item); }}>
              {props.text(item)}
            </div>
          ))
        ) : props.failure ? (
          // Pressing in it keeps focus in the search, so the picker stays
          // open while its Details open.
          <div className="picker-failure error-text" role="alert" onMouseDown={(e) => e.preventDefault()}>
            <NoticeText notice={props.failure} />
          </div>
        ) : (
          <p className="hint" style={{ padding: 8 }}>{props.empty}</p>
        )}
      </div>
    </div>
  );
}
