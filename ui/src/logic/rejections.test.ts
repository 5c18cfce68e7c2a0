import { beforeEach, describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { ui } from "../stores";
import { asSent, rejectionOf, showModelFailure, showRejection } from "./rejections";

beforeEach(() => ui.reset());

describe("showRejection", () => {
  // reason, where it shows, the message, the native text under Details.
  it.each([
    ["Not authenticated", "banner", "An authentication error occurred. Please log in again.", "Not authenticated"],
    ["Anthropic API key is not set", "banner", "Anthropic API key is not set", null],
    ["Failed to reach the backend: Connection reset by peer", "toast", "A network error occurred. Please check your connection.", "Failed to reach the backend: Connection reset by peer"],
    ["Rate limit exceeded", "toast", "Rate limit exceeded", null],
    ["Failed to save: database is locked", "toast", "The data file is busy; try again in a moment.", "Failed to save: database is locked"],
    ["Invalid desk name", "inline", "Invalid desk name", null],
    ["Something odd happened", "toast", "An unexpected error occurred. Please try again.", "Something odd happened"],
  ])("%s: %s", (reason, where, text, detail) => {
    const inline: unknown[] = [];
    showRejection(new ApiError("create_desk", reason), (n) => inline.push(n));
    const s = ui.get();
    const shown = where === "banner" ? s.banner : where === "toast" ? s.toasts[0] : inline[0];
    expect(shown).toMatchObject({ text, detail });
    expect(s.banner != null).toBe(where === "banner");
    expect(s.toasts.length).toBe(where === "toast" ? 1 : 0);
    expect(inline.length).toBe(where === "inline" ? 1 : 0);
  });

  it("shows an inline row as a toast where the caller has no place for it", () => {
    showRejection(new ApiError("create_desk", "Invalid desk name"));
    expect(ui.get().toasts).toMatchObject([{ text: "Invalid desk name", detail: null, tone: "error" }]);
  });

  it("reads plain errors and strings as their text", () => {
    expect(rejectionOf(new Error("Failed to fetch"))).toMatchObject({ presentation: "toast", detail: "Failed to fetch" });
    expect(rejectionOf("Login required")).toMatchObject({ presentation: "banner", text: "An authentication error occurred. Please log in again." });
  });
});

describe("a failure of the open form that asked", () => {
  const NO_KEY = "No LLM provider configured. Please add an API key in Settings to use magic operations.";
  const REFUSED = "Magic operation request failed: Request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
  const NO_TOOL = "WorkspaceEnrich did not return expected tool response (tool: enrich_workspace)";
  // reason, what the form shows, the banner (null: none).
  it.each([
    [REFUSED, { text: "A network error occurred. Please check your connection.", detail: REFUSED }, null],
    [NO_KEY, { text: NO_KEY, detail: null }, { text: NO_KEY, detail: null }],
    ["Not authenticated", { text: "An authentication error occurred. Please log in again.", detail: "Not authenticated" }, { text: "An authentication error occurred. Please log in again.", detail: "Not authenticated" }],
    ['Claude API error: {"type":"error"}', { text: "An unexpected error occurred. Please try again.", detail: 'Claude API error: {"type":"error"}' }, null],
    [NO_TOOL, { text: "The model did not return desk settings in the form needed. Please try again.", detail: NO_TOOL }, null],
    ["Invalid operation type", { text: "Invalid operation type", detail: null }, null],
  ])("%s", (reason, shown, banner) => {
    const inline: unknown[] = [];
    showModelFailure(new ApiError("execute_magic_operation", reason), "desk settings", (n) => inline.push(n));
    expect(inline).toEqual([shown]);
    expect(ui.get().banner).toEqual(banner);
    // Never a toast over the form as well.
    expect(ui.get().toasts).toEqual([]);
  });

  it("a list shown in place takes its failure there", () => {
    const inline: unknown[] = [];
    showRejection(new ApiError("fetch_global_servers", "Failed to fetch: connection reset"), { inline: (n) => inline.push(n), inPlace: true });
    expect(inline).toEqual([{ text: "A network error occurred. Please check your connection.", detail: "Failed to fetch: connection reset" }]);
    expect(ui.get().toasts).toEqual([]);
  });
});

describe("what failed, said first", () => {
  it("leads the class's message, in a toast or the banner", () => {
    const lead = "The desk was created, but its tool server could not be added.";
    showRejection(new ApiError("mcp_add_server", "Server name already exists in this desk"), { lead });
    expect(ui.get().toasts).toMatchObject([
      { text: `${lead} An unexpected error occurred. Please try again.`, detail: "Server name already exists in this desk", tone: "error" },
    ]);
    showRejection(new ApiError("mcp_add_server", "Not authenticated"), { lead });
    expect(ui.get().banner).toEqual({ text: `${lead} An authentication error occurred. Please log in again.`, detail: "Not authenticated" });
    expect(ui.get().toasts).toHaveLength(1);
  });
});

describe("a reason shown as sent", () => {
  it.each([
    ["File not found: /home/a/notes.txt", { text: "File not found: /home/a/notes.txt", detail: null }],
    ["Failed to list credentials: database is locked", { text: "The data file is busy; try again in a moment.", detail: "Failed to list credentials: database is locked" }],
  ])("%s", (reason, shown) => {
    expect(asSent(new ApiError("read_file_content", reason))).toEqual(shown);
  });
});
