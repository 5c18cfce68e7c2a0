// Start-up of the main window's page, without waiting for any answer:
// deep-link subscriptions, the desk list (and its chain), the page-long
// subscriptions, then the session restore raced against 10 s.
//
// The active desk's chain at start-up is one sequence: the switch log, then,
// once the sign-in state settled and the main layout shows, its "New Chat"
// (what the user sees first; it does not wait for the log's answer), then,
// after the layout's first frame, the tool-server data and auto-connect. The
// order is written here, not left to when the view's effects run.
import type { UnlistenFn } from "../bridge";
import { on } from "../api/events";
import { INTERACTION_EVENTS } from "../api/types";
import { afterNextFrame } from "../render/frame";
import { conversations, desks, session, ui } from "../stores";
import { handleConversationUpdated, handleInteractionEvent, openNewConversation } from "./conversations";
import { applyDeskUpdated, applyStatusEvent, loadDesks } from "./desks";
import { restoreDrafts } from "./drafts";
import { pollNow, restoreSession, viewOf } from "./session";

// Resolves once the interaction subscriptions are in place; the first send
// waits for it.
export let interactionListeners: Promise<void> = Promise.resolve();

// Deep-link-login never signs anyone out: it brings the e-mail field forward.
export const EMAIL_FOCUS_EVENT = "tandemix:focus-email";

export function startApp(): { done: Promise<void>; stop: () => void } {
  restoreDrafts();
  const stops: Promise<UnlistenFn>[] = [];
  stops.push(on("deep-link-auth-success", () => pollNow()));
  stops.push(
    on("deep-link-login", () => {
      if (typeof window !== "undefined") window.dispatchEvent(new Event(EMAIL_FOCUS_EVENT));
    }),
  );
  stops.push(
    on("deep-link://new-url", (urls) => {
      for (const url of Array.isArray(urls) ? urls : []) {
        try {
          console.info("deep link:", new URL(url).href);
        } catch {
          console.error("Failed to parse deep link:", url);
        }
      }
    }),
  );
  // Assigned below, before any answer can arrive.
  let restored: Promise<void> = Promise.resolve();
  const desksLoaded = loadDesks(async (desk) => {
    await restored;
    if (viewOf(session.get()) === "app" && desks.get().activeId === desk.id) {
      const entry = conversations.get().byDesk[desk.id];
      // Started, not awaited: its first request goes out before the
      // tool-server calls, the rest of the opening runs beside them.
      if (entry?.openId == null && !entry?.opening) void openNewConversation(desk.id);
    }
    // The tool-server answers only change the status chip: they wait until
    // the view the sign-in state settled on has drawn its first frame.
    await afterNextFrame();
  });
  stops.push(on("desk-updated", applyDeskUpdated));
  stops.push(
    on("mcp_status_changed", applyStatusEvent).catch((error) => {
      console.error("Failed to set up global MCP event listener:", error);
      return () => {};
    }),
  );
  interactionListeners = (async () => {
    try {
      for (const name of INTERACTION_EVENTS) {
        stops.push(Promise.resolve(await on(name, (payload) => handleInteractionEvent(name, payload))));
      }
    } catch (error) {
      console.error("Failed to setup event listeners:", error);
      ui.set((s) => ({ ...s, listenersFailed: true }));
    }
  })();
  stops.push(on("conversation-updated", handleConversationUpdated));
  restored = restoreSession();
  return {
    done: Promise.all([desksLoaded, restored]).then(() => undefined),
    stop: () => stops.forEach((s) => void s.then((fn) => fn())),
  };
}
