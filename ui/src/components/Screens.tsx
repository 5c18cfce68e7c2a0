// The main panel's screens beside chat and settings.
import { lazy, useEffect } from "react";
import type { DeskRecord } from "../api/types";
import { dropState, subscribeDrops } from "../logic/drops";
import { ui, type Screen } from "../stores";
import { useStore } from "../stores/createStore";
import { Prompts } from "./Prompts";

// Loaded on first use (the layout's Suspense boundary covers them); Prompts
// shares its module with the chat's workflow dialog, so it is there already.
const ToolServers = lazy(() => import("./ToolServers").then((m) => ({ default: m.ToolServers })));
const Resources = lazy(() => import("./Resources").then((m) => ({ default: m.Resources })));
const Credentials = lazy(() => import("./Credentials").then((m) => ({ default: m.Credentials })));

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
