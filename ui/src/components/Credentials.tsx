// The credential vault: what is stored, reveal for a moment, delete, and
// clean-up of credentials no desk uses any more.
import { useEffect, useRef, useState } from "react";
import * as api from "../api/commands";
import { confirm } from "../api/platform";
import type { CredentialInfo } from "../api/types";
import { toastAsSent } from "../logic/rejections";
import { toast } from "../stores";
import { FailureNote } from "./ReasonDetails";
import { useListLoader } from "./useListLoader";
import { WorkButton } from "./WorkButton";
import "../styles/screens.css";

const REVEAL_MS = 30_000;

export function usedIn(desks: string[]): string {
  if (!desks.length) return "—";
  return desks.length === 1 ? desks[0] : `${desks[0]} +${desks.length - 1}`;
}

export function Credentials() {
  const { list, error, reload } = useListLoader(() => api.vault_list_credentials(), { asSent: true });
  const [busy, setBusy] = useState(false);

  const cleanUp = async () => {
    setBusy(true);
    try {
      const n = await api.vault_cleanup_orphaned();
      toast(n > 0 ? `Cleaned up ${n} orphaned credential(s)` : "No orphaned credentials found", n > 0 ? "success" : "info");
      await reload();
    } catch (err) {
      toastAsSent(err);
    } finally {
      setBusy(false);
    }
  };

  const remove = async (c: CredentialInfo) => {
    if (!(await confirm(`Are you sure you want to delete "${c.displayName}"? This cannot be undone.`))) return;
    try {
      await api.vault_delete_credential(c.id);
    } catch (err) {
      toastAsSent(err);
    }
    await reload();
  };

  return (
    <div className="page">
      <div className="page-inner">
        <div className="row-between">
          <h2>Credentials</h2>
          <WorkButton working={busy} onClick={() => void cleanUp()}>
            Clean up
          </WorkButton>
        </div>
        <FailureNote failure={error} />
        {list === null && <div className="skeleton" style={{ height: 56 }} aria-busy="true" />}
        {list?.length === 0 && !error && <p className="hint">No saved credentials.</p>}
        {!!list?.length && (
          <table className="data-table" aria-label="Credentials">
            <thead>
              <tr>
                <th>Name</th>
                <th>Provider</th>
                <th>Used in</th>
                <th>Uses</th>
                <th>Last used</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {list.map((c) => (
                <CredentialRow key={c.id} credential={c} onDelete={() => void remove(c)} />
              ))}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}

function CredentialRow({ credential: c, onDelete }: { credential: CredentialInfo; onDelete: () => void }) {
  const [value, setValue] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const reveal = async () => {
    if (value !== null) {
      setValue(null);
      return;
    }
    try {
      setValue(await api.vault_get_credential(c.id));
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setValue(null), REVEAL_MS);
    } catch (err) {
      toastAsSent(err);
    }
  };

  const copy = async () => {
    if (value === null) return;
    try {
      await navigator.clipboard.writeText(value);
      toast("Copied", "success");
    } catch {
      toast("Copying is not available here", "error");
    }
  };

  return (
    <tr data-credential={c.displayName}>
      <td>
        <div>{c.displayName}</div>
        {value !== null && (
          <code className="mono" aria-label={`${c.displayName} value`}>
            {value}
          </code>
        )}
      </td>
      <td>{c.provider}</td>
      <td>{usedIn(c.usedInDesks ?? [])}</td>
      <td>{c.useCount}</td>
      <td>{c.lastUsed ? new Date(c.lastUsed).toLocaleString() : "Never"}</td>
      <td>
        <div className="row">
          <button className="btn btn-small" onClick={() => void reveal()}>
            {value === null ? "Reveal" : "Hide"}
          </button>
          {value !== null && (
            <button className="btn btn-small" onClick={() => void copy()}>
              Copy
            </button>
          )}
          <button className="btn btn-small btn-danger" onClick={onDelete}>
            Delete
          </button>
        </div>
      </td>
    </tr>
  );
}
