// The desk form's optional tool server: the server form's fields and test,
// in place. Loaded when the user adds a server to the form.
import { useEffect } from "react";
import type { MCPCapabilities, MCPServerConfig } from "../api/types";
import { emptyForm } from "../logic/serverConfig";
import { ServerFields, TestConnectionButton, useServerForm } from "./ServerForm";
import "../styles/screens.css";

// A server that passed its test with exactly these values, and what the
// test found.
export interface TestedServer {
  config: MCPServerConfig;
  caps: MCPCapabilities;
}

export function DeskServer({
  onTested,
  onRemove,
  children,
}: {
  // Called with the tested server, or null whenever the values on screen
  // are not the ones that passed; a state setter (stable).
  onTested: (server: TestedServer | null) => void;
  onRemove: () => void;
  // Further actions beside the test (Suggest settings).
  children?: React.ReactNode;
}) {
  const state = useServerForm(emptyForm());
  const { caps, config } = state;
  useEffect(() => {
    onTested(caps ? { config, caps } : null);
  }, [caps, config, onTested]);
  return (
    <fieldset className="stack desk-server">
      <legend className="label">Tool server</legend>
      <ServerFields state={state} />
      <div className="row" style={{ flexWrap: "wrap" }}>
        <TestConnectionButton state={state} />
        {children}
        <span className="spacer" />
        <button type="button" className="btn btn-ghost" onClick={onRemove}>
          Remove server
        </button>
      </div>
    </fieldset>
  );
}
