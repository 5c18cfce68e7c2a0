// The transcript: one memoised component per item, each subscribed to its
// own entry, so an event re-renders only the item it changed. Near the
// bottom the view follows new content; scrolled up, the first visible item
// keeps its place and "Jump to latest" counts what arrived.
import {
  Ban,
  Check,
  ChevronDown,
  ChevronRight,
  CircleAlert,
  CircleCheck,
  Copy,
  LoaderCircle,
  RotateCcw,
  Square,
  Wrench,
} from "lucide-react";
import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { StreamItem, ToolItem, UserItem } from "../events/transcript";
import { retryMessage, stopInteraction } from "../logic/conversations";
import { rawResult, readableResult, toolErrorText, undecodableImageText, type RawResult, type ResultPart } from "../logic/toolResult";
import { answering, latestFailedTurn } from "../logic/turns";
import { serverOfTool } from "../events/mcp";
import { toolCallFailure } from "../logic/serverWording";
import { conversations, desks, mcp } from "../stores";
import { useStore } from "../stores/createStore";
import { CodeBlock } from "./CodeBlock";
import { focusWhenReady } from "./focus";
import { Markdown } from "./Markdown";
import { ReasonDetails } from "./ReasonDetails";
import { SentAttachments } from "./Attachments";

const FOLLOW_DISTANCE = 48;

const messageInput = () => document.getElementById("message-input");

interface TranscriptProps {
  conversationId: number;
  empty: React.ReactNode;
}

// A view per conversation: its follow state, anchor and count of unseen
// items start afresh with each one, so a conversation opens at its end
// whatever was scrolled in the one shown before.
export function Transcript(props: TranscriptProps) {
  return <ConversationLog key={props.conversationId} {...props} />;
}

function ConversationLog({ conversationId, empty }: TranscriptProps) {
  const order = useStore(conversations, (s) => s.transcripts[conversationId]?.order);
  const dropped = useStore(conversations, (s) => s.transcripts[conversationId]?.dropped ?? 0);
  const loading = useStore(conversations, (s) => s.loading[conversationId] ?? false);
  const scroller = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const anchor = useRef<{ id: string; top: number } | null>(null);
  const seen = useRef(0);
  const [unseen, setUnseen] = useState(0);

  const lastTop = useRef(0);
  const remember = () => {
    const el = scroller.current;
    if (!el) return;
    // Only the reader scrolling up stops following; a layout change that
    // leaves the view short of the end (a resize) does not.
    const nearEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_DISTANCE;
    if (nearEnd) follow.current = true;
    else if (el.scrollTop < lastTop.current) follow.current = false;
    lastTop.current = el.scrollTop;
    anchor.current = null;
    if (follow.current) {
      setUnseen(0);
      seen.current = order?.length ?? 0;
      return;
    }
    const top = el.getBoundingClientRect().top;
    for (const child of inner.current?.children ?? []) {
      const rect = (child as HTMLElement).getBoundingClientRect();
      if (rect.bottom > top) {
        anchor.current = { id: (child as HTMLElement).dataset.id ?? "", top: rect.top - top };
        break;
      }
    }
  };

  const restore = () => {
    const el = scroller.current;
    if (!el) return;
    if (follow.current) {
      el.scrollTop = el.scrollHeight;
      return;
    }
    const a = anchor.current;
    if (!a) return;
    const node = inner.current?.querySelector<HTMLElement>(`[data-id="${CSS.escape(a.id)}"]`);
    if (!node) return;
    const now = node.getBoundingClientRect().top - el.getBoundingClientRect().top;
    el.scrollTop += now - a.top;
  };

  // A message of the user's own at the end is one just sent (or sent
  // again; events never add one): wherever the reader was, the view goes
  // back to the end, so it and the answer to it come into view.
  const lastId = useRef(order?.at(-1));
  useLayoutEffect(() => {
    const last = order?.at(-1);
    if (last !== undefined && last !== lastId.current) {
      if (conversations.get().transcripts[conversationId]?.byId[last]?.type === "user") {
        follow.current = true;
        setUnseen(0);
      }
    }
    lastId.current = last;
    restore();
    const count = order?.length ?? 0;
    if (follow.current) seen.current = count;
    else setUnseen(Math.max(0, count - seen.current));
  }, [conversationId, order]);

  const jump = () => {
    follow.current = true;
    setUnseen(0);
    if (scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
  };

  const showEmpty = !loading && (order?.length ?? 0) === 0;
  // Items settle their size after they render (fonts, highlighting, lazy
  // layout of off-screen items) and the window may change size: keep
  // following or keep the anchor then too.
  useEffect(() => {
    if (showEmpty || !inner.current) return;
    const observer = new ResizeObserver(() => restore());
    observer.observe(inner.current);
    if (scroller.current) observer.observe(scroller.current);
    return () => observer.disconnect();
  }, [showEmpty]);
  return (
    <div className="transcript-wrap">
      <div className="transcript" ref={scroller} onScroll={remember}>
        {showEmpty ? (
          <div style={{ height: "100%", display: "flex" }}>{empty}</div>
        ) : (
          <div
            className="transcript-inner"
            ref={inner}
            role="log"
            aria-label="Conversation"
            aria-busy={loading}
          >
            {dropped > 0 && (
              <div className="notice" data-id="__dropped">
                Showing the latest 1,000 items
              </div>
            )}
            {loading && !order?.length
              ? [0, 1, 2].map((i) => <div key={i} className="skeleton" data-id={`sk${i}`} style={{ height: 64 }} />)
              : order?.map((id) => <Item key={id} conversationId={conversationId} id={id} />)}
            <Answering conversationId={conversationId} />
          </div>
        )}
      </div>
      {unseen > 0 && (
        <button className="btn btn-small jump" onClick={jump}>
          Jump to latest ({unseen})
        </button>
      )}
      <ToolAnnouncer conversationId={conversationId} />
    </div>
  );
}

const Item = memo(function Item({ conversationId, id }: { conversationId: number; id: string }) {
  const item = useStore(conversations, (s) => s.transcripts[conversationId]?.byId[id]);
  if (!item) return null;
  // A round that only called tools has no text: nothing to show for it.
  if (item.type === "assistant" && !item.content.trim() && !item.thoughts) return null;
  return (
    <article className={`item item-${item.type === "tool_execution" ? "tool" : item.type}`} data-id={id} data-status={item.status}>
      <ItemBody item={item} conversationId={conversationId} />
    </article>
  );
});

function ItemBody({ item, conversationId }: { item: StreamItem; conversationId: number }) {
  switch (item.type) {
    case "user":
      return (
        <>
          <div className={`bubble${item.status === "error" ? " failed" : ""}`}>{item.content}</div>
          {item.fileResourceIds.length > 0 && <SentAttachments ids={item.fileResourceIds} kept={item.keptFiles} />}
          {item.status === "sending" && !item.stored && (
            <div className="meta">
              <span className="spinner" aria-hidden /> Sending
            </div>
          )}
          {item.status === "error" && <Unanswered item={item} conversationId={conversationId} />}
        </>
      );
    case "assistant":
      return <Assistant content={item.content} thoughts={item.thoughts} />;
    case "tool_execution":
      return <ToolCard item={item} />;
    case "system":
      return (
        <div className={`notice${item.level === "error" ? " error" : ""}`} role={item.level === "error" ? "alert" : undefined}>
          {item.content}
          <ReasonDetails detail={item.detail} />
          {item.level === "error" && <RetryTurn conversationId={conversationId} noticeId={item.id} />}
        </div>
      );
  }
}

// Retry sends a message again; the turn it starts takes the button's place,
// so focus goes on to the message input.
function RetryButton({ conversationId, userId }: { conversationId: number; userId: string }) {
  const busy = useStore(conversations, (s) => s.transcripts[conversationId]?.busy ?? false);
  return (
    <button
      className="btn btn-ghost btn-small"
      disabled={busy}
      onClick={() => {
        focusWhenReady(messageInput);
        void retryMessage(conversationId, userId);
      }}
    >
      <RotateCcw size={14} aria-hidden /> Retry
    </button>
  );
}

// On the notice that ended the latest turn, when it failed: whatever the
// turn did before (an answer begun, a tool that ran), its message can go
// again.
function RetryTurn({ conversationId, noticeId }: { conversationId: number; noticeId: string }) {
  const userId = useStore(conversations, (s) => {
    const t = s.transcripts[conversationId];
    const failed = t ? latestFailedTurn(t) : null;
    return failed?.noticeId === noticeId ? failed.userId : null;
  });
  if (userId === null) return null;
  return (
    <div className="notice-actions">
      <RetryButton conversationId={conversationId} userId={userId} />
    </div>
  );
}

// Under a message that got no answer, or never left: which, and for one that
// never left, why and a way to send it again (a failed turn's Retry is on
// its notice).
function Unanswered({ item, conversationId }: { item: UserItem; conversationId: number }) {
  if (item.noAnswer) {
    return (
      <div className="meta error not-sent">
        <CircleAlert size={14} aria-hidden /> <span>No answer</span>
      </div>
    );
  }
  return (
    <div className="meta error not-sent">
      <CircleAlert size={14} aria-hidden />
      <span>
        Not sent{item.failure ? <span className="not-sent-reason"> · {item.failure}</span> : null}
      </span>
      <RetryButton conversationId={conversationId} userId={item.id} />
    </div>
  );
}

// In the answer's place while the model works on it (the message is stored
// and the request is out), with Stop at hand.
function Answering({ conversationId }: { conversationId: number }) {
  const shown = useStore(conversations, (s) => answering(s.transcripts[conversationId]));
  if (!shown) return null;
  return (
    <div className="answering" data-id="__answering" role="status">
      <span className="answering-dots" aria-hidden>
        <span />
        <span />
        <span />
      </span>
      <span>The model is answering…</span>
      <button
        className="btn btn-ghost btn-small"
        onClick={() => {
          // The wait ends with the turn; writing goes on in the input.
          focusWhenReady(messageInput);
          void stopInteraction(conversationId);
        }}
      >
        <Square size={14} aria-hidden /> Stop
      </button>
    </div>
  );
}

function Assistant({ content, thoughts }: { content: string; thoughts: string | null }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(content);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      // clipboard refused: nothing to show
    }
  };
  return (
    <>
      {thoughts && (
        <details className="thoughts">
          <summary>Thoughts</summary>
          <div className="thoughts-body">{thoughts}</div>
        </details>
      )}
      <Markdown text={content} />
      {content && (
        <div className="item-actions">
          <button className="btn btn-ghost btn-small" onClick={() => void copy()} aria-label="Copy message">
            {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
            {copied ? "Copied" : "Copy"}
          </button>
        </div>
      )}
    </>
  );
}

export function formatDuration(ms: number): string {
  if (ms < 1000) return `${Math.max(0, Math.round(ms))} ms`;
  return `${(ms / 1000).toFixed(1)} s`;
}

export function toolStateText(item: ToolItem, now: number): string {
  if (item.cancelled) return "Cancelled";
  if (item.status === "loading") return `Running · ${Math.max(0, Math.floor((now - item.startedAt) / 1000))} s`;
  const d = item.executionTimeMs != null ? ` · ${formatDuration(item.executionTimeMs)}` : "";
  return item.status === "error" ? `Failed${d}` : `Completed${d}`;
}

function useSecondTicker(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export function ToolCard({ item }: { item: ToolItem }) {
  const [open, setOpen] = useState(false);
  const now = useSecondTicker(item.status === "loading" && !item.cancelled);
  const state = toolStateText(item, now);
  const tone = item.cancelled ? "" : item.status === "completed" ? "completed" : item.status === "error" ? "error" : "";
  const Icon = item.cancelled ? Ban : item.status === "loading" ? LoaderCircle : item.status === "error" ? CircleAlert : CircleCheck;
  return (
    <div className="tool">
      <button className="tool-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {open ? <ChevronDown size={16} aria-hidden /> : <ChevronRight size={16} aria-hidden />}
        <Wrench size={16} aria-hidden />
        <span className="tool-name">{item.toolName}</span>
        <span className={`tool-state ${tone}`} data-state={item.cancelled ? "cancelled" : item.status}>
          <Icon size={14} aria-hidden style={{ verticalAlign: "-2px", marginRight: 4 }} />
          {state}
        </span>
      </button>
      {open && (
        <div className="tool-body">
          <h4>Parameters</h4>
          <pre>{JSON.stringify(item.parameters, null, 2)}</pre>
          {item.result != null && <ToolResult result={item.result} />}
          {item.error && <ToolError item={item} error={item.error} />}
        </div>
      )}
    </div>
  );
}

// Why a call failed, worded from its facts like a connection's failure
// (the server it went to named when the desk still knows it); "Show raw"
// gives the failure as it came: the native text and its facts.
function ToolError({ item, error }: { item: ToolItem; error: string }) {
  const server = useStore(mcp, (all) => serverOfTool(all[desks.get().activeId ?? ""], item.toolName));
  const failure = toolCallFailure(error, item.facts, server);
  const text = failure.detail === null ? toolErrorText(error, (id) => desks.get().desks.find((d) => d.id === id)?.name) : failure.text;
  return (
    <ToolOutput heading="Error" raw={rawResult(item.facts ? { error, failure: item.facts } : { error })}>
      <div className="tool-result error-text">
        <p>{text}</p>
      </div>
    </ToolOutput>
  );
}

// What a tool answered, as a person reads it, or as it came: the button
// says which view pressing it gives.
function ToolOutput({ heading, raw, children }: { heading: string; raw: RawResult; children: React.ReactNode }) {
  const [showRaw, setShowRaw] = useState(false);
  return (
    <>
      <div className="tool-result-head">
        <h4>{heading}</h4>
        <button type="button" className="link-btn" onClick={() => setShowRaw((r) => !r)}>
          {showRaw ? "Hide raw" : "Show raw"}
        </button>
      </div>
      {showRaw ? <CodeBlock code={raw.text} lang={raw.json ? "json" : ""} bare /> : children}
    </>
  );
}

// The result as the tool said it; its JSON behind "Show raw".
function ToolResult({ result }: { result: unknown }) {
  const readable = readableResult(result);
  return (
    <ToolOutput heading={readable.isError ? "Error" : "Result"} raw={rawResult(result)}>
      <div className={`tool-result${readable.isError ? " error-text" : ""}`}>
        {readable.parts.length === 0 && <p className="tool-result-empty">No content</p>}
        {readable.parts.map((part, i) => (part.kind === "text" ? <p key={i}>{part.text}</p> : <ResultImage key={i} part={part} />))}
      </div>
    </ToolOutput>
  );
}

// An image the tool sent; one the page cannot decode is said in words, not
// left as an empty box.
function ResultImage({ part }: { part: Extract<ResultPart, { kind: "image" }> }) {
  const [broken, setBroken] = useState(false);
  if (broken) return <p className="tool-result-empty">{undecodableImageText(part.mime)}</p>;
  return <img src={part.src} alt={part.alt} onError={() => setBroken(true)} />;
}

// Tool changes, said once each, for screen readers.
function ToolAnnouncer({ conversationId }: { conversationId: number }) {
  const text = useStore(conversations, (s) => {
    const t = s.transcripts[conversationId];
    if (!t) return "";
    for (let i = t.order.length - 1; i >= 0; i--) {
      const item = t.byId[t.order[i]];
      if (item.type === "tool_execution") {
        const state = item.cancelled ? "cancelled" : item.status === "loading" ? "running" : item.status === "error" ? "failed" : "completed";
        return `Tool ${item.toolName} ${state}`;
      }
    }
    return "";
  });
  return (
    <div className="sr-only" role="status">
      {text}
    </div>
  );
}
