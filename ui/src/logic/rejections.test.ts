import { beforeEach, describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { ui } from "../stores";
import { rejectionOf, showRejection } from "./rejections";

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
