// The main panel's screens beside chat and settings.
import type { DeskRecord } from "../api/types";
import type { Screen } from "../stores";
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
