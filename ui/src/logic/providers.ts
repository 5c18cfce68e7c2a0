// What the interface shows of each model vendor: its names (the full one in
// lists, the short one in sentences), its key prefix and where to get a key.
import type { Provider } from "../api/types";

export const PROVIDER_INFO: Record<Provider, { name: string; short: string; prefix: string; keyUrl: string; docsUrl: string }> = {
  anthropic: {
    name: "Anthropic Claude",
    short: "Claude",
    prefix: "sk-ant-",
    keyUrl: "https://console.anthropic.com/settings/keys",
    docsUrl: "https://docs.anthropic.com/en/api/getting-started",
  },
  gemini: {
    name: "Google Gemini",
    short: "Gemini",
    prefix: "AIza",
    keyUrl: "https://aistudio.google.com/app/apikey",
    docsUrl: "https://ai.google.dev/gemini-api/docs/api-key",
  },
  openai: {
    name: "OpenAI",
    short: "OpenAI models",
    prefix: "sk-",
    keyUrl: "https://platform.openai.com/api-keys",
    docsUrl: "https://platform.openai.com/docs/quickstart",
  },
};
