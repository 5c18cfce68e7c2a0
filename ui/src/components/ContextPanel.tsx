// The context panel: the open conversation's files and the desk's tool
// servers. Docked from 1120 px, a drawer below.
import { FileText, X } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import type { DeskRecord } from "../api/types";
import { statusWord } from "../events/mcp";
import { formatSize } from "../logic/preview";
import { conversations, mcp, openPreview, ui } from "../stores";
import { useStore } from "../stores/createStore";
import { usePopup } from "./focus";

// The drawer ends above the message composer, so Send stays in reach while
// it is open; the composer grows with its text, so its top is followed.
function useComposerClearance(on: boolean): number {
  const [bottom, setBottom] = useState(0);
  useLayoutEffect(() => {
    if (!on) return;
    const composer = document.querySelector<HTMLElement>(".composer");
    const measure = () => setBottom(composer?.isConnected ? Math.max(0, window.innerHeight - composer.getBoundingClientRect().top) : 0);
    measure();
    const observer = new ResizeObserver(measure);
    if (composer) observer.observe(composer);
    window.addEventListener("resize", measure);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [on]);
  return bottom;
}

export const toolCount = (n: number) => `${n} tool${n === 1 ? "" : "s"}`;

export function ContextPanel({ desk, docked }: { desk: DeskRecord; docked: boolean }) {
  const openId = useStore(conversations, (s) => s.byDesk[desk.id]?.openId ?? null);
  const files = useStore(conversations, (s) => (openId != null ? s.resources[openId] : undefined));
  const data = useStore(mcp, (s) => s[desk.id]);
  const close = () => ui.set((s) => ({ ...s, panelOpen: false }));
  const root = useRef<HTMLElement>(null);
  usePopup(root, close, "drawer", !docked);
  const bottom = useComposerClearance(!docked);
  return (
    <aside
      ref={root}
      className={`context-panel${docked ? "" : " drawer"}`}
      aria-label="Context"
      style={docked ? undefined : { bottom }}
    >
      <div className="row-between" style={{ height: 48, padding: "0 8px 0 16px", borderBottom: "1px solid var(--border)" }}>
        <h2 style={{ fontSize: 14, fontWeight: 600 }}>Context</h2>
        <button className="icon-btn" aria-label="Close panel" onClick={close}>
          <X size={16} aria-hidden />
        </button>
      </div>
      <div className="stack" style={{ padding: 16, overflowY: "auto" }}>
        <section className="stack" aria-labelledby="ctx-files">
          <h3 id="ctx-files" className="section-title" style={{ padding: 0 }}>
            Files in this conversation
          </h3>
          {files?.length ? (
            <ul className="list">
              {files.map((f) => (
                <li key={f.id} className="row" style={{ minWidth: 0 }}>
                  <FileText size={16} aria-hidden />
                  <button className="link-btn label" style={{ flex: 1 }} title={f.path} aria-label={`Preview ${f.name}`} onClick={() => openPreview({ resourceId: f.id })}>
                    {f.name}
                  </button>
                  {f.size_bytes != null && <span className="hint">{formatSize(f.size_bytes)}</span>}
                </li>
              ))}
            </ul>
          ) : (
            <p className="hint">No files attached yet.</p>
          )}
        </section>
        <section className="stack" aria-labelledby="ctx-servers">
          <h3 id="ctx-servers" className="section-title" style={{ padding: 0 }}>
            Tool servers
          </h3>
          {data?.servers.length ? (
            <ul className="list">
              {data.servers.map((server) => {
                const state = data.statuses[String(server.id)];
                const tone = state?.status === "Connected" ? "ok" : state?.status === "Error" ? "error" : state?.status === "Connecting" ? "warn" : "";
                return (
                  <li key={server.id} className="row" style={{ minWidth: 0 }}>
                    <span className={`dot ${tone}`} aria-hidden />
                    <span className="label" style={{ flex: 1 }}>
                      {server.name}
                    </span>
                    <span className="hint">
                      {state?.status === "Connected" ? toolCount(state.capabilities?.tools.length ?? 0) : statusWord(state)}
                    </span>
                  </li>
                );
              })}
            </ul>
          ) : data?.error ? (
            // Not an empty list: one that could not be loaded.
            <p className="hint error-text">The tool servers could not be loaded.</p>
          ) : (
            <p className="hint">No tool servers in this desk yet.</p>
          )}
        </section>
      </div>
    </aside>
  );
}
