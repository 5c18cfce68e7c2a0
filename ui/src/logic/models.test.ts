import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { models, resetAll } from "../stores";
import { loadModels } from "./models";

let bridge: FakeBridge;
beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  resetAll();
  bridge = new FakeBridge().install();
  bridge
    .answer("get_active_model", { provider: "anthropic", model: "m1" })
    .answer("get_available_providers", ["anthropic", "openai"])
    .answer("get_llm_api_key_status", ({ provider }: Record<string, unknown>) => ({ isSet: provider === "anthropic", maskedKey: null }))
    .answer("get_provider_models", [
      { provider: "anthropic", model: "m1" },
      { provider: "anthropic", model: "m2" },
    ])
    .answer("get_model_info", ({ model }: Record<string, unknown>) => ({ displayName: (model as { model: string }).model.toUpperCase() }));
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("model list", () => {
  it("asks each model's details once per load, the active one included; a later load asks again", async () => {
    const asked = () => bridge.calls.filter((c) => c.cmd === "get_model_info").map((c) => (c.args.model as { model: string }).model);
    await loadModels();
    expect(asked()).toEqual(["m1", "m2"]);
    expect(bridge.count("get_llm_api_key_status")).toBe(2);
    expect(Object.keys(models.get().infos).sort()).toEqual(["anthropic:m1", "anthropic:m2"]);
    await loadModels();
    expect(asked()).toEqual(["m1", "m2", "m1", "m2"]);
  });
});
