// "Create desk from this server": after the user agrees to run the package,
// test it, ask for suggested desk settings and create the desk with the
// server in it.
import { useState } from "react";
import * as api from "../api/commands";
import type { GlobalServer, MCPServerConfig } from "../api/types";
import { loadDeskMcp, suggestDeskSettings } from "../logic/desks";
import { buildServerConfig, catalogueEnvNames, emptyForm, pinnedPackage, withTestPlaceholders } from "../logic/serverConfig";
import { asSent, showModelFailure } from "../logic/rejections";
import { applySuggestion, type SuggestedFields } from "../logic/workflow";
import { ui, type Notice } from "../stores";
import { CATEGORIES, DeskFormFields } from "./DeskForm";
import { Dialog } from "./Dialog";
import { FailureNote } from "./ReasonDetails";

type Phase = "consent" | "working" | "form";

export function DeskFromServer({ entry, onClose }: { entry: GlobalServer; onClose: () => void }) {
  const pkg = pinnedPackage(entry);
  const [phase, setPhase] = useState<Phase>("consent");
  const [failure, setFailure] = useState<Notice | null>(null);
  const [start, setStart] = useState<SuggestedFields>({
    name: entry.name,
    category: "personal",
    description: entry.description ?? "",
    systemPrompt: "",
    workflowStarters: [],
    contextKeys: [],
  });
  const config: MCPServerConfig = buildServerConfig({
    ...emptyForm(),
    name: entry.name,
    packageName: pkg,
    env: catalogueEnvNames(entry.config).map((name) => ({ name, value: "" })),
  });

  const begin = async () => {
    setPhase("working");
    setFailure(null);
    let caps;
    try {
      caps = await api.mcp_test_connection(withTestPlaceholders(config));
    } catch (err) {
      // A failed test reads as the server form's test does: its reason.
      setFailure(asSent(err));
    }
    if (caps) {
      try {
        const suggestion = await suggestDeskSettings({ name: entry.name, packageName: pkg, description: entry.description ?? "" }, caps);
        // The form holds the catalogue entry's values: the suggestion goes over them.
        setStart((f) => applySuggestion(f, suggestion, CATEGORIES, { over: true }));
      } catch (err) {
        showModelFailure(err, "desk settings", setFailure);
      }
    }
    setPhase("form");
  };

  return (
    <Dialog title="Create desk from this server" onClose={onClose} wide>
      {phase === "consent" && (
        <div className="stack">
          <p>Testing runs {pkg || entry.name} on this computer.</p>
          <div className="dialog-actions">
            <button className="btn btn-ghost" onClick={onClose}>
              Cancel
            </button>
            <button className="btn btn-primary" onClick={() => void begin()}>
              Test and suggest settings
            </button>
          </div>
        </div>
      )}
      {phase === "working" && (
        <div className="stack" aria-busy="true">
          <p className="hint">Testing the server and suggesting settings…</p>
          <div className="skeleton" style={{ height: 120 }} />
        </div>
      )}
      {phase === "form" && (
        <>
          <FailureNote failure={failure} />
          <DeskFormFields
            start={start}
            fixedServer={config}
            submitLabel="Create desk"
            onCancel={onClose}
            onDone={(desk) => {
              if (desk) void loadDeskMcp(desk.id);
              ui.set((s) => ({ ...s, screen: "servers" }));
              onClose();
            }}
          />
        </>
      )}
    </Dialog>
  );
}
