// The model list of the input's selector, one call at a time.
import * as api from "../api/commands";
import { reasonOf } from "../api/errors";
import type { LLMModel, Provider } from "../api/types";
import { modelKey, models } from "../stores";

export async function loadModels(): Promise<void> {
  try {
    const active = await api.get_active_model();
    models.set((s) => ({ ...s, active }));
    // Re-stating the stored choice only settles the native default; the
    // choice shown is the one just read (the wrapper logged the failure).
    await api.set_active_model(active).catch(() => undefined);
    const providers = await api.get_available_providers();
    models.set((s) => ({ ...s, providers }));
    // The active model is usually in its provider's list too: one ask per
    // model and load.
    const asked = new Set<string>();
    const loadInfo = async (model: LLMModel) => {
      const key = modelKey(model);
      if (asked.has(key)) return;
      asked.add(key);
      const info = await api.get_model_info(model);
      models.set((s) => ({ ...s, infos: { ...s.infos, [key]: info } }));
    };
    await loadInfo(active);
    for (const provider of providers) {
      const status = await api.get_llm_api_key_status(provider);
      models.set((s) => ({ ...s, keyStatus: { ...s.keyStatus, [provider]: status } }));
      if (!status.isSet) continue;
      const list = await api.get_provider_models(provider);
      models.set((s) => ({ ...s, models: { ...s.models, [provider]: list } }));
      for (const model of list) await loadInfo(model);
    }
  } catch (error) {
    console.error("Failed to load models:", reasonOf(error));
  }
}

export async function chooseModel(model: LLMModel): Promise<void> {
  await api.set_active_model(model);
  models.set((s) => ({ ...s, active: model }));
}

export async function refreshKeyStatus(provider: Provider): Promise<void> {
  try {
    const status = await api.get_llm_api_key_status(provider);
    models.set((s) => ({ ...s, keyStatus: { ...s.keyStatus, [provider]: status } }));
  } catch {
    // the card keeps what it showed
  }
}
