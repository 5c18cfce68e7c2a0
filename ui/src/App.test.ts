// @vitest-environment happy-dom
import { afterAll, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { act } from "preact/test-utils";
import { createRoot } from "react-dom/client";
import { FakeBridge } from "./test/fakeBridge";
import { startApp } from "./logic/startup";
import { resetAll } from "./stores";
import { App } from "./App";

const user = { id: 1, email: "a@b.c", name: "A", displayName: "A", avatarUrl: null, onboardingCompleted: true };
const desk = (id: string, name: string) => ({
  id, name, description: null, category: "personal", integrations: "[]", theme: null, enrichedData: null,
  systemPrompt: null, position: 0, createdAt: "",
});
const anthropic = (model: string) => ({ provider: "anthropic", model });

const bridge = new FakeBridge().install();
afterAll(() => bridge.uninstall());

describe("the page's start", () => {
  it("shows the main layout asking every read once, the chat's list while the sidebar and the chat both want it", async () => {
    resetAll();
    bridge
      .answer("get_desks", [desk("d1", "Help Desk"), desk("d2", "Work")])
      .answer("restore_session", user)
      .answer("check_onboarding_status", "onboardingComplete")
      .answer("mcp_list_servers", [])
      .answer("mcp_get_all_server_statuses", {})
      .answer("mcp_get_status", { connected: false, tools_count: 0, resources_count: 0, prompts_count: 0 })
      .answer("mcp_auto_connect_desk_servers", [])
      .answer("create_conversation_for_desk", { id: 5 })
      .answer("get_conversation", { id: 5, title: "New Chat", deskId: "d1", createdAt: "", messageCount: 0 })
      .answer("load_chat_message_items", [])
      .answer("get_conversation_resources", [])
      .answer("get_prompts_for_desk", [])
      .answer("get_active_model", anthropic("m1"))
      .answer("get_available_providers", ["anthropic", "openai", "gemini"])
      .answer("get_llm_api_key_status", ({ provider }: Record<string, unknown>) => ({ isSet: provider === "anthropic", maskedKey: null }))
      .answer("get_provider_models", [anthropic("m1"), anthropic("m2")])
      .answer("get_model_info", ({ model }: Record<string, unknown>) => ({ displayName: (model as { model: string }).model, contextWindow: 1000 }))
      .answer("get_help_desk_resource_ids", ["r1"])
      .answer("get_resource", { id: "r1", name: "Guide.md" })
      .hold("get_conversations_for_desk");
    startApp();
    const root = document.createElement("div");
    document.body.appendChild(root);
    act(() => createRoot(root).render(createElement(App, { initialVisibility: "hidden" })));
    // The layout is up and its effects have run while the list is still out.
    // Generous bounds: a busy machine only makes the wait longer.
    const bound = { timeout: 10_000 };
    await vi.waitFor(() => expect(bridge.count("get_active_model")).toBe(1), bound);
    expect(document.querySelector("[data-view]")?.getAttribute("data-view")).toBe("app");
    bridge.resolve("get_conversations_for_desk", []);
    await vi.waitFor(() => {
      expect(bridge.count("mcp_auto_connect_desk_servers")).toBe(1);
      expect(bridge.count("get_resource")).toBe(1);
      expect(bridge.calls.some((c) => c.cmd === "get_llm_api_key_status" && c.args.provider === "gemini")).toBe(true);
    }, bound);
    await vi.waitFor(() => expect(document.body.textContent).toContain("Guide.md"), bound);
    const seen = new Map<string, number>();
    for (const c of bridge.calls) {
      const key = `${c.cmd} ${JSON.stringify(c.args)}`;
      seen.set(key, (seen.get(key) ?? 0) + 1);
    }
    expect([...seen].filter(([, n]) => n > 1)).toEqual([]);
    expect(bridge.count("get_conversations_for_desk")).toBe(1);
  });
});
