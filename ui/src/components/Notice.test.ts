// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";
import { desks, ui } from "../stores";
import { FakeBridge, flush } from "../test/fakeBridge";
import { MainLayout } from "./MainLayout";
import { Banner } from "./Notice";

const container = document.createElement("div");
document.body.appendChild(container);
const root = createRoot(container);

afterEach(() => {
  act(() => root.render(null));
  ui.reset();
});

const banners = () => [...container.querySelectorAll(".banner")].map((b) => b.textContent);

describe("the window's banners", () => {
  it("shows the listener failure and the store's banner side by side; Dismiss takes only the store's", () => {
    ui.set((s) => ({ ...s, banner: { text: "An authentication error occurred. Please log in again.", detail: "Not authenticated" } }));
    act(() => root.render(createElement(Banner, { fixed: "Failed to initialize event listeners" })));
    expect(banners()).toHaveLength(2);
    expect(banners()[0]).toContain("Failed to initialize event listeners");
    expect(banners()[1]).toContain("An authentication error occurred. Please log in again.");
    act(() => container.querySelector<HTMLButtonElement>(".banner button[aria-label=Dismiss]")!.click());
    expect(banners()).toEqual(["Failed to initialize event listeners"]);
  });

  it("shows nothing without either", () => {
    act(() => root.render(createElement(Banner, { fixed: null })));
    expect(container.querySelector(".banners")).toBeNull();
  });
});

describe("the view without desks", () => {
  it("shows the window's banners above its invitation", async () => {
    const bridge = new FakeBridge().install();
    bridge.answer("get_desks", []);
    desks.set((s) => ({ ...s, desks: [], loaded: true }));
    ui.set((s) => ({ ...s, banner: { text: "Anthropic API key is not set" }, listenersFailed: true }));
    act(() => root.render(createElement(MainLayout)));
    await flush();
    await act(async () => {
      await flush();
    });
    expect(container.textContent).toContain("No desks yet");
    expect(banners()).toEqual(["Failed to initialize event listeners", "Anthropic API key is not set"]);
    bridge.uninstall();
    desks.reset();
  });
});
