// Onboarding: prerequisites → welcome → tutorial → API key → first desk.
import { CircleCheck, ChevronLeft, ChevronRight } from "lucide-react";
import { cloneElement, useEffect, useState } from "react";
import * as api from "../api/commands";
import { reasonOf } from "../api/errors";
import { PROVIDERS, type OnboardingStatus, type Provider } from "../api/types";
import { Logo } from "../Logo";
import { loadDesks } from "../logic/desks";
import { track } from "../logic/session";
import { session } from "../stores";
import { useStore } from "../stores/createStore";
import { DeskFormFields } from "./DeskForm";
import { PROVIDER_INFO } from "../logic/providers";
import { showRejection } from "../logic/rejections";
import { focusWhenReady } from "./focus";
import { ProviderMark } from "./ProviderMark";
import { WorkButton } from "./WorkButton";

// validate_llm_api_key's rejection when the vendor refuses the key itself.
const INVALID_KEY_REJECTION = "Invalid API key";

type Step = "prerequisites" | "welcome" | "tutorial" | "apiKeys" | "firstDesk";
const STEPS: Step[] = ["prerequisites", "welcome", "tutorial", "apiKeys", "firstDesk"];

export function firstStep(status: OnboardingStatus | null): Step {
  switch (status) {
    case "needsApiKeys":
      return "tutorial";
    case "needsFirstDesk":
      return "firstDesk";
    default:
      return "prerequisites";
  }
}

// Where a provider's API key is typed, in onboarding and in Settings: hidden,
// never completed or spell-checked, the provider's key prefix as placeholder.
export function ApiKeyInput({
  provider,
  value,
  onChange,
  ...rest
}: {
  provider: Provider;
  value: string;
  onChange: (key: string) => void;
} & Pick<React.InputHTMLAttributes<HTMLInputElement>, "id" | "style" | "aria-describedby">) {
  return (
    <input
      {...rest}
      className="input"
      type="password"
      autoComplete="off"
      spellCheck={false}
      placeholder={`${PROVIDER_INFO[provider].prefix}…`}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

const openLink = (url: string) => api.open_external_url(url).catch((error) => showRejection(error));

export function Onboarding() {
  const status = useStore(session, (s) => s.onboarding);
  const [step, setStep] = useState<Step>(() => firstStep(status));
  const index = STEPS.indexOf(step);
  const next = () => setStep(STEPS[Math.min(index + 1, STEPS.length - 1)]);

  const finish = async () => {
    void track("onboarding_completed", {});
    let answer: OnboardingStatus;
    try {
      answer = await api.check_onboarding_status();
    } catch {
      answer = "onboardingComplete";
    }
    if (answer === "onboardingComplete") {
      await loadDesks();
      session.set((s) => ({ ...s, onboarding: "onboardingComplete" }));
    } else {
      setStep(firstStep(answer));
    }
  };

  return (
    <div className="fullscreen">
      <main className="card onboarding-card" aria-labelledby="onboarding-title">
        <div className="row-between">
          <div className="brand">
            <Logo size={28} />
            <span className="step-label">Step {index + 1} of 5</span>
          </div>
        </div>
        <div className="steps" aria-hidden>
          {STEPS.map((s, i) => (
            <span key={s} className={i <= index ? "done" : undefined} />
          ))}
        </div>
        {step === "prerequisites" && <Prerequisites onNext={next} />}
        {step === "welcome" && <Welcome onNext={next} />}
        {step === "tutorial" && <Tutorial onNext={next} />}
        {step === "apiKeys" && <ApiKeyStep onNext={next} />}
        {step === "firstDesk" && <FirstDesk onFinish={finish} />}
      </main>
    </div>
  );
}

function Prerequisites({ onNext }: { onNext: () => void }) {
  const [version, setVersion] = useState("v20.18.1 (Bundled)");
  useEffect(() => {
    api.check_prerequisites().then(
      (p) => p?.node_version && setVersion(p.node_version),
      () => {},
    );
  }, []);
  return (
    <>
      <h1 id="onboarding-title">Environment Ready</h1>
      <p className="hint">Everything Quillmar Tandemix needs to run tool servers is on this computer.</p>
      <div className="check-row">
        <CircleCheck size={16} aria-hidden />
        <span>Node.js {version}</span>
      </div>
      <div className="dialog-actions">
        <button className="btn btn-primary" onClick={onNext} autoFocus>
          Continue
        </button>
      </div>
    </>
  );
}

function Welcome({ onNext }: { onNext: () => void }) {
  const user = useStore(session, (s) => s.user);
  const [name, setName] = useState(user?.displayName ?? user?.name ?? "");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      await api.update_user_display_name(name.trim());
      session.set((s) => (s.user ? { ...s, user: { ...s.user, displayName: name.trim() } } : s));
      onNext();
    } catch (err) {
      showRejection(err, (n) => setError(n.text));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="stack" onSubmit={submit}>
      <h1 id="onboarding-title">Welcome to Quillmar Tandemix</h1>
      <p className="hint">Your assistant works in desks: each with its own conversations, files and tool servers.</p>
      <div className="field">
        <label htmlFor="display-name">What should we call you?</label>
        <input id="display-name" className="input" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
      </div>
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      <div className="dialog-actions">
        <WorkButton type="submit" className="btn btn-primary" working={busy} disabled={!busy && !name.trim()}>
          Continue
        </WorkButton>
      </div>
    </form>
  );
}

// Each slide's picture: a shape and a fainter second one.
type Shape = React.ReactElement<{ opacity?: string }>;
const SLIDES: Array<{ title: string; text: string; shapes: [Shape, Shape] }> = [
  {
    title: "Desks keep work apart",
    text: "Each desk has its own conversations, system prompt and tools.",
    shapes: [<rect x="10" y="20" width="60" height="80" rx="8" />, <rect x="80" y="20" width="70" height="80" rx="8" />],
  },
  {
    title: "Chat with your model",
    text: "Use your own API key for Claude, Gemini or OpenAI.",
    shapes: [<rect x="60" y="16" width="90" height="28" rx="12" />, <rect x="10" y="56" width="110" height="44" rx="12" />],
  },
  {
    title: "Tools do the work",
    text: "Tool servers give the assistant files, APIs and more. You see every call.",
    shapes: [<rect x="10" y="24" width="140" height="28" rx="8" />, <rect x="10" y="64" width="140" height="28" rx="8" />],
  },
  {
    title: "Attach your files",
    text: "Add documents to a message; they stay on this computer.",
    shapes: [<path d="M40 10h50l30 30v70H40z" />, <path d="M90 10v30h30" />],
  },
  {
    title: "Reuse what works",
    text: "Save prompts with placeholders and start them with “/”.",
    shapes: [<rect x="20" y="30" width="120" height="20" rx="6" />, <rect x="20" y="60" width="80" height="20" rx="6" />],
  },
];

function Tutorial({ onNext }: { onNext: () => void }) {
  const [i, setI] = useState(0);
  const slide = SLIDES[i];
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "ArrowRight") setI((v) => Math.min(v + 1, SLIDES.length - 1));
    if (e.key === "ArrowLeft") setI((v) => Math.max(v - 1, 0));
  };
  return (
    <div className="stack" onKeyDown={onKeyDown}>
      <h1 id="onboarding-title">How it works</h1>
      <div className="slide" aria-roledescription="slide" aria-label={`${i + 1} of ${SLIDES.length}`}>
        <svg className="illustration" viewBox="0 0 160 120" aria-hidden fill="var(--accent)">
          {slide.shapes[0]}
          {cloneElement(slide.shapes[1], { opacity: ".5" })}
        </svg>
        <h2 style={{ fontSize: 17, lineHeight: "24px" }}>{slide.title}</h2>
        <p className="hint">{slide.text}</p>
      </div>
      <div className="row-between">
        <button className="btn btn-ghost" onClick={onNext}>
          Skip
        </button>
        <div className="row">
          <button className="icon-btn" aria-label="Previous" disabled={i === 0} onClick={() => setI(i - 1)}>
            <ChevronLeft size={20} aria-hidden />
          </button>
          <span className="hint" aria-live="polite">
            {i + 1} / {SLIDES.length}
          </span>
          {i < SLIDES.length - 1 ? (
            <button className="icon-btn" aria-label="Next" onClick={() => setI(i + 1)} autoFocus>
              <ChevronRight size={20} aria-hidden />
            </button>
          ) : (
            <button className="btn btn-primary" onClick={onNext} autoFocus>
              Continue
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function ApiKeyStep({ onNext }: { onNext: () => void }) {
  const [provider, setProvider] = useState<Provider>("anthropic");
  const [key, setKey] = useState("");
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const info = PROVIDER_INFO[provider];

  // The provider has a choice already: the key is the first field to fill.
  useEffect(() => {
    focusWhenReady(() => document.getElementById("api-key"), { ifLost: true });
  }, []);

  useEffect(() => {
    setSaved(null);
    api.get_llm_api_key_status(provider).then(
      (s) => setSaved(s.isSet ? (s.maskedKey ?? "") : null),
      () => {},
    );
  }, [provider]);

  const finishStep = async () => {
    await api.create_help_desk_for_current_user();
    await api.complete_onboarding();
  };

  const verify = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      if (saved !== null && !key) {
        await finishStep();
        onNext();
        return;
      }
      await api.set_llm_api_key(provider, key.trim());
      const valid = await api.validate_llm_api_key(provider, key.trim());
      if (!valid) {
        setError("API key validation failed. Please check your key and try again.");
        // The step already tells the user it failed; a key left stored is
        // replaced by the next one tried (the wrapper logged the failure).
        await api.clear_llm_api_key(provider).catch(() => undefined);
        return;
      }
      await finishStep();
      onNext();
    } catch (err) {
      // The vendor refusing the key is the command's documented "Invalid API
      // key": that is a failed validation, not a failure to verify.
      setError(
        reasonOf(err) === INVALID_KEY_REJECTION
          ? "API key validation failed. Please check your key and try again."
          : "Failed to verify API key. Please check your key and try again.",
      );
      // As above: the step's error is what the user reads.
      await api.clear_llm_api_key(provider).catch(() => undefined);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="stack" onSubmit={verify}>
      <h1 id="onboarding-title">Add your API key</h1>
      <p className="hint">Your key is stored encrypted on this computer and used only to talk to {info.short}.</p>
      <div className="field">
        <label htmlFor="provider">Provider</label>
        <div className="row">
          <ProviderMark provider={provider} size={20} />
          <select id="provider" className="select" value={provider} onChange={(e) => setProvider(e.target.value as Provider)}>
            {PROVIDERS.map((p) => (
              <option key={p} value={p}>
                {PROVIDER_INFO[p].name}
              </option>
            ))}
          </select>
        </div>
      </div>
      <div className="field">
        <label htmlFor="api-key">API key</label>
        <ApiKeyInput
          id="api-key"
          provider={provider}
          value={key}
          onChange={setKey}
          aria-describedby={error ? "key-error" : undefined}
        />
        {saved !== null && !key && <span className="success-text">Key saved: {saved}</span>}
      </div>
      {error && (
        <p id="key-error" role="alert" className="error-text">
          {error}
        </p>
      )}
      <div className="row-between">
        <div className="row">
          <button type="button" className="link-btn" onClick={() => void openLink(info.keyUrl)}>
            Get a key
          </button>
          <button type="button" className="link-btn" onClick={() => void openLink(info.docsUrl)}>
            Learn more
          </button>
        </div>
        <WorkButton type="submit" className="btn btn-primary" working={busy} disabled={!busy && !key.trim() && saved === null}>
          {saved !== null && !key ? "Continue" : "Verify and continue"}
        </WorkButton>
      </div>
    </form>
  );
}

function FirstDesk({ onFinish }: { onFinish: () => Promise<void> }) {
  const done = async () => {
    try {
      await api.complete_onboarding();
    } catch (error) {
      console.error("Failed to complete onboarding:", reasonOf(error));
    }
    // The new desk is the active one: its message input, once the layout
    // shows it, is where the user goes on.
    focusWhenReady(() => document.getElementById("message-input"));
    await onFinish();
  };
  return (
    <div className="stack">
      <h1 id="onboarding-title">Create your first desk</h1>
      <p className="hint">A desk for one area of your work. You can add more later, or skip this for now.</p>
      <DeskFormFields submitLabel="Create desk" onDone={() => void done()} onCancel={() => void onFinish()} cancelLabel="Skip" />
    </div>
  );
}
