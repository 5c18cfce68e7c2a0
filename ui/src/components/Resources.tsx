// Every file the user added: list, filter, add (dialog or drop), preview,
// open outside and delete.
import { ExternalLink, Eye, Trash2 } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import * as api from "../api/commands";
import { reasonOf } from "../api/errors";
import { confirm, dialogOpen, pathsOf } from "../api/platform";
import type { Resource } from "../api/types";
import { RESOURCE_DROP_EVENT } from "../logic/drops";
import { formatSize } from "../logic/preview";
import { toast } from "../stores";
import { Preview } from "./Preview";
import { FailureNote } from "./ReasonDetails";
import { useListLoader } from "./useListLoader";
import { resourceTypeOf, showFileRejection } from "../logic/resources";
import "../styles/screens.css";
import { showRejection } from "../logic/rejections";
import { forgetResource, rememberResource } from "../logic/resourceCache";
import { focusWhenReady } from "./focus";

// Adds each path in order; failures are logged and counted in one toast.
export async function addResources(paths: string[]): Promise<number> {
  let failed = 0;
  for (const path of paths) {
    try {
      rememberResource(await api.add_or_get_resource(path));
    } catch (err) {
      failed++;
      console.error(`Failed to add resource: ${path}`, reasonOf(err));
    }
  }
  if (failed) toast(`Failed to add ${failed} file${failed === 1 ? "" : "s"}`, "error");
  return paths.length - failed;
}

export function Resources() {
  const { list, error, reload } = useListLoader(() => api.list_resources(null));
  const [query, setQuery] = useState("");
  const [preview, setPreview] = useState<string | null>(null);

  useEffect(() => {
    // Files dropped on the window while this screen shows are added here.
    const onDrop = (e: Event) => {
      const paths = (e as CustomEvent<string[]>).detail;
      if (Array.isArray(paths) && paths.length) void addResources(paths).then(reload);
    };
    window.addEventListener(RESOURCE_DROP_EVENT, onDrop);
    return () => window.removeEventListener(RESOURCE_DROP_EVENT, onDrop);
  }, [reload]);

  const add = async () => {
    let answer;
    try {
      answer = await dialogOpen("Select files to add to resources");
    } catch (err) {
      showRejection(err);
      return;
    }
    const paths = pathsOf(answer);
    if (!paths.length) return;
    await addResources(paths);
    await reload();
  };

  const remove = async (r: Resource) => {
    if (!(await confirm("Are you sure you want to delete this resource?"))) return;
    // Focus goes to the row that takes the removed one's place (its Delete
    // button), else to the filter.
    const rows = shown.map((x) => x.id);
    const at = rows.indexOf(r.id);
    const next = rows[at + 1] ?? rows[at - 1] ?? null;
    try {
      await api.remove_resource(r.id);
      forgetResource(r.id);
    } catch (err) {
      showRejection(err);
    }
    await reload();
    focusWhenReady(() => {
      const row = next ? document.querySelector<HTMLElement>(`tr[data-resource-id="${CSS.escape(next)}"] button.btn-danger`) : null;
      return row ?? document.querySelector<HTMLElement>("input[aria-label='Filter resources']");
    });
  };

  const openOutside = async (r: Resource) => {
    try {
      await api.open_file_external(r.path);
    } catch (err) {
      // Its row reads "Missing" from now on.
      if (showFileRejection(r.name, err)) await reload();
    }
  };

  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return (list ?? []).filter((r) => !q || r.name.toLowerCase().includes(q) || resourceTypeOf(r).includes(q));
  }, [list, query]);

  return (
    <div className="page">
      <div className="page-inner">
        <div className="row-between">
          <h2>Resources</h2>
          <button className="btn btn-primary" onClick={() => void add()}>
            Add files
          </button>
        </div>
        <input
          className="input"
          type="search"
          aria-label="Filter resources"
          placeholder="Filter by name or type"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <FailureNote failure={error} />
        {list === null && <div className="skeleton" style={{ height: 56 }} aria-busy="true" />}
        {list?.length === 0 && !error && <p className="hint">No files yet. Add some or drop them here.</p>}
        {shown.length > 0 && (
          <table className="data-table resources-table" aria-label="Resources">
            <thead>
              <tr>
                <th>Name</th>
                <th>Type</th>
                <th>Size</th>
                <th>Last used</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {shown.map((r) => (
                <tr key={r.id} data-resource={r.name} data-resource-id={r.id}>
                  <td className="cell-name">
                    <div className="name-line">
                      {/* One line, cut with an ellipsis; the whole name on
                          hover (title) and while focused. */}
                      <span className="resource-name" title={r.name} tabIndex={0}>
                        {r.name}
                      </span>
                      {!r.is_available && <span className="badge">Missing</span>}
                    </div>
                  </td>
                  <td className="nowrap">{resourceTypeOf(r)}</td>
                  <td className="nowrap tabular">{formatSize(r.size_bytes)}</td>
                  <td>{r.last_accessed ? new Date(r.last_accessed).toLocaleString() : "—"}</td>
                  <td className="cell-actions">
                    <div className="row table-actions">
                      <button className="btn btn-small" title="Preview" aria-label={`Preview ${r.name}`} onClick={() => setPreview(r.id)}>
                        <Eye size={14} aria-hidden />
                        <span className="sr-only">Preview</span>
                      </button>
                      <button
                        className="btn btn-small"
                        title="Open in system viewer"
                        aria-label={`Open ${r.name} in system viewer`}
                        onClick={() => void openOutside(r)}
                      >
                        <ExternalLink size={14} aria-hidden />
                        <span className="sr-only">Open in system viewer</span>
                      </button>
                      <button className="btn btn-small btn-danger" title="Delete" aria-label={`Delete ${r.name}`} onClick={() => void remove(r)}>
                        <Trash2 size={14} aria-hidden />
                        <span className="sr-only">Delete</span>
                      </button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      {preview && (
        <Preview
          target={{ resourceId: preview }}
          onClose={() => {
            setPreview(null);
            // The preview looked at the file afresh (gone, back, rewritten):
            // its row follows.
            void reload();
          }}
        />
      )}
    </div>
  );
}
