// The main panel's screens beside chat and settings.
import { useEffect } from "react";
import type { DeskRecord } from "../api/types";
import { dropState, subscribeDrops } from "../logic/drops";
import { ui, type Screen } from "../stores";
import { useStore } from "../stores/createStore";
import { Credentials } from "./Credentials";
import { Prompts } from "./Prompts";
import { Resources } from "./Resources";
import { ToolServers } from "./ToolServers";

export function OtherScreen({ screen, desk }: { screen: Screen; desk: DeskRecord | null }) {
  switch (screen) {
    case "servers":
      return desk ? <ToolServers key={desk.id} desk={desk} /> : null;
    case "prompts":
      return desk ? <Prompts key={desk.id} desk={desk} /> : null;
    case "resources":
      return <Resources />;
    case "credentials":
      return <Credentials />;
    default:
      return null;
  }
}

// The drop overlay over the main panel while files are dragged in.
export function DropLayer({ screen }: { screen: Screen }) {
  const over = useStore(dropState, (s) => s.over);
  useEffect(() => {
    void subscribeDrops(() => ui.get().screen);
  }, []);
  if (!over || (screen !== "chat" && screen !== "resources")) return null;
  return (
    <div className="drop-overlay" aria-live="polite">
      {screen === "chat" ? "Drop files to attach" : "Drop files to add them"}
    </div>
  );
}
