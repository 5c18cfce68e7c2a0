// Settings: API keys, default model, tool sign-in tokens, account, about.
import { useEffect, useState } from "react";
import * as api from "../api/commands";
import { messageOf, reasonOf } from "../api/errors";
import { appVersion, confirm } from "../api/platform";
import { PROVIDERS, type AppConfig, type Provider } from "../api/types";
import { loadModels, refreshKeyStatus } from "../logic/models";
import { signOut } from "../logic/session";
import { checkForUpdates, progressFraction, progressText, type DownloadProgress } from "../logic/update";
import { models, session, toast } from "../stores";
import { WorkButton } from "./WorkButton";
import { useStore } from "../stores/createStore";
import { PROVIDER_INFO } from "../logic/providers";
import { clearedTokensNotice } from "../logic/tokens";
import { ApiKeyInput } from "./Onboarding";
import { focusWhenReady } from "./focus";
import { showRejection } from "../logic/rejections";

export function keyFormatError(provider: Provider, key: string): string | null {
  const info = PROVIDER_INFO[provider];
  if (!key.trim()) return "Please enter an API key.";
  if (!key.startsWith(info.prefix)) return `Invalid API key format. ${info.name} keys should start with '${info.prefix}'`;
  if (key.length < 20) return "API keys are at least 20 characters long.";
  return null;
}

export function Settings() {
  useEffect(() => {
    void loadModels();
  }, []);
  return (
    <div className="page">
      <div className="page-inner">
        <section className="stack" aria-labelledby="keys-title">
          <h2 id="keys-title">API keys</h2>
          {PROVIDERS.map((p) => (
            <KeyCard key={p} provider={p} />
          ))}
        </section>
        <DefaultModel />
        <section className="stack" aria-labelledby="tokens-title">
          <h2 id="tokens-title">Tool server sign-ins</h2>
          <div className="card settings-card">
            <p className="hint">Forget the sign-ins that tool servers stored; they ask again on next use.</p>
            <div>
              <ClearTokens />
            </div>
          </div>
        </section>
        <Account />
        <About />
      </div>
    </div>
  );
}

function KeyCard({ provider }: { provider: Provider }) {
  const status = useStore(models, (s) => s.keyStatus[provider]);
  const info = PROVIDER_INFO[provider];
  const [key, setKey] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void refreshKeyStatus(provider);
  }, [provider]);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const bad = keyFormatError(provider, key);
    if (bad) return setError(bad);
    setBusy(true);
    setError(null);
    try {
      const valid = await api.validate_llm_api_key(provider, key);
      if (!valid) {
        setError("API key validation failed. Please check your key and try again.");
        return;
      }
      await api.set_llm_api_key(provider, key);
      setKey("");
      await refreshKeyStatus(provider);
      void loadModels();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };

  const clear = async () => {
    if (!(await confirm(`Are you sure you want to clear your ${info.name} API key? You will need to enter it again to use ${info.short} for chat.`))) return;
    try {
      await api.clear_llm_api_key(provider);
      await refreshKeyStatus(provider);
    } catch (err) {
      setError(messageOf(err));
    }
  };

  const id = `key-${provider}`;
  return (
    <form className="card settings-card" onSubmit={save} aria-labelledby={`${id}-title`}>
      <div className="row-between">
        <h3 id={`${id}-title`} style={{ fontSize: 14, fontWeight: 600 }}>
          {info.name}
        </h3>
        <span className={`key-status ${status?.isSet ? "set" : "unset"}`}>
          {status?.isSet ? `Key set · ${status.maskedKey ?? ""}` : "No key"}
        </span>
      </div>
      <div className="row" style={{ flexWrap: "wrap" }}>
        <label htmlFor={id} className="sr-only">
          {info.name} API key
        </label>
        <ApiKeyInput id={id} provider={provider} style={{ flex: "1 1 200px" }} value={key} onChange={setKey} />
        <WorkButton type="submit" className="btn btn-primary" working={busy}>
          Save
        </WorkButton>
        {status?.isSet && (
          <button type="button" className="btn btn-danger" onClick={() => void clear()}>
            Clear
          </button>
        )}
      </div>
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
    </form>
  );
}

function DefaultModel() {
  const state = useStore(models, (s) => s);
  const value = state.active ? `${state.active.provider}:${state.active.model}` : "";
  return (
    <section className="stack" aria-labelledby="model-title">
      <h2 id="model-title">Default model</h2>
      <div className="card settings-card">
        <label htmlFor="default-model" className="sr-only">
          Default model
        </label>
        <select
          id="default-model"
          className="select"
          value={value}
          onChange={(e) => {
            const [provider, ...rest] = e.target.value.split(":");
            const model = { provider: provider as Provider, model: rest.join(":") };
            api.set_active_model(model).then(
              () => models.set((s) => ({ ...s, active: model })),
              (err) => showRejection(err),
            );
          }}
        >
          {!value && <option value="">—</option>}
          {PROVIDERS.map((p) => (
            <optgroup key={p} label={PROVIDER_INFO[p].name}>
              {(state.models[p] ?? (state.active?.provider === p ? [state.active] : [])).map((m) => {
                const key = `${m.provider}:${m.model}`;
                return (
                  <option key={key} value={key} disabled={!state.keyStatus[p]?.isSet}>
                    {state.infos[key]?.displayName ?? m.model}
                  </option>
                );
              })}
            </optgroup>
          ))}
        </select>
      </div>
    </section>
  );
}

function ClearTokens() {
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    try {
      const notice = clearedTokensNotice(await api.clear_mcp_oauth_tokens());
      toast(notice.text, "success", notice.detail ?? null);
    } catch (err) {
      toast("Failed to clear tokens: " + reasonOf(err), "error");
    } finally {
      setBusy(false);
    }
  };
  return (
    <WorkButton working={busy} onClick={() => void run()}>
      Clear All Tokens
    </WorkButton>
  );
}

function Account() {
  const user = useStore(session, (s) => s.user);
  return (
    <section className="stack" aria-labelledby="account-title">
      <h2 id="account-title">Account</h2>
      <div className="card settings-card">
        <div className="row-between" style={{ flexWrap: "wrap" }}>
          <div style={{ minWidth: 0 }}>
            <div style={{ fontWeight: 600 }}>{user?.displayName || user?.name}</div>
            <div className="hint" style={{ overflowWrap: "anywhere" }}>{user?.email}</div>
          </div>
          <button className="btn" onClick={() => void signOut()}>
            Sign out
          </button>
        </div>
      </div>
    </section>
  );
}

function hostOf(url: string | undefined): string {
  try {
    return url ? new URL(url).hostname : "";
  } catch {
    return "";
  }
}

// The update's download: a bar with bytes and percent, or a moving bar
// with the bytes alone when the size is unknown.
function UpdateProgress({ progress }: { progress: DownloadProgress }) {
  const fraction = progressFraction(progress);
  const text = progressText(progress);
  return (
    <div className="update-progress stack">
      <span className="hint">Downloading the update…</span>
      <progress
        id="update-progress"
        aria-label="Update download"
        aria-valuetext={text}
        max={1}
        {...(fraction === null ? {} : { value: fraction })}
      />
      <span className="hint tabular" data-key="update-progress-text">
        {text}
      </span>
    </div>
  );
}

function About() {
  const [version, setVersion] = useState<string | null>(null);
  const [env, setEnv] = useState<AppConfig | null>(null);
  const [checking, setChecking] = useState(false);
  const [download, setDownload] = useState<DownloadProgress | null>(null);
  useEffect(() => {
    // Each on its own: a refused version query still shows the environment.
    appVersion().then(setVersion, (error) => console.error("Failed to load app info:", reasonOf(error)));
    api.get_environment().then(setEnv, (error) => console.error("Failed to load app info:", reasonOf(error)));
  }, []);
  const host = hostOf(env?.backend_url);
  return (
    <section className="stack" aria-labelledby="about-title">
      <h2 id="about-title">About</h2>
      <div className="card settings-card">
        <p>Current version: {version ?? "Loading..."}</p>
        {env && (
          <p className="hint" data-key="environment">
            {env.environment}
            {host ? ` · ${host}` : ""}
          </p>
        )}
        <div>
          <WorkButton
            id="check-updates"
            working={checking}
            onClick={() => {
              setChecking(true);
              void checkForUpdates(setDownload).finally(() => {
                setChecking(false);
                // Back to it once the dialogs are answered, if focus went
                // nowhere meanwhile.
                focusWhenReady(() => document.getElementById("check-updates"), { ifLost: true });
              });
            }}
          >
            {download ? "Downloading…" : checking ? "Checking..." : "Check for Updates"}
          </WorkButton>
        </div>
        {download && <UpdateProgress progress={download} />}
      </div>
    </section>
  );
}
