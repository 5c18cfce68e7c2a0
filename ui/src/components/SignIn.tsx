// The sign-in screen: e-mail and password, Google in the browser, a link to
// create an account, and use without an account (a local user only).
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import * as api from "../api/commands";
import { Logo } from "../Logo";
import { WorkButton } from "./WorkButton";
import { session } from "../stores";
import { useStore } from "../stores/createStore";
import {
  cancelGoogle,
  google,
  loginWithEmail,
  missingAccountFields,
  missingLocalFields,
  startGoogle,
  signInWithoutAccount,
} from "../logic/session";
import { EMAIL_FOCUS_EVENT } from "../logic/startup";
import { showRejection } from "../logic/rejections";

export function SignIn() {
  const [mode, setMode] = useState<"account" | "local">("account");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const loading = useStore(session, (s) => s.isLoading && s.isInitialized);
  const g = useStore(google, (s) => s);
  const emailRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const focus = () => {
      setMode("account");
      setTimeout(() => emailRef.current?.focus(), 0);
    };
    window.addEventListener(EMAIL_FOCUS_EVENT, focus);
    return () => window.removeEventListener(EMAIL_FOCUS_EVENT, focus);
  }, []);

  // While it signs in, the form only reads: WebKit sends focus to the page
  // body when the focused field or button is disabled, and a failed sign-in
  // would leave a keyboard user at the top of nothing.
  const working = busy || loading;
  const disabled = working || g.phase !== "idle";

  // The screen's first showing and a switch between the two forms put focus
  // in the first field still empty. Run as part of the switch itself (a
  // layout effect, in the click's own commit), so it can never land after
  // the user has started typing into a field of the new form. At the first
  // showing, a field the user already chose keeps focus.
  const form = useRef<HTMLFormElement>(null);
  const switched = useRef(false);
  useLayoutEffect(() => {
    if (!switched.current && form.current?.contains(document.activeElement)) return;
    const fields = [...(form.current?.querySelectorAll<HTMLInputElement>("input") ?? [])];
    (fields.find((f) => !f.value.trim()) ?? fields[0])?.focus();
  }, [mode]);
  const switchTo = (next: "account" | "local") => {
    setError(null);
    switched.current = true;
    setMode(next);
  };

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (working || !canSubmit) return;
    setError(null);
    setBusy(true);
    try {
      if (mode === "account") await loginWithEmail(email.trim(), password);
      else await signInWithoutAccount(name.trim(), email.trim());
    } catch (err) {
      showRejection(err, (n) => setError(n.text));
    } finally {
      setBusy(false);
    }
  };

  const createAccount = async () => {
    try {
      const env = await api.get_environment();
      await api.open_external_url(env.web_app_url + "/register");
    } catch (err) {
      showRejection(err, (n) => setError(n.text));
    }
  };

  if (g.phase !== "idle") {
    return (
      <div className="fullscreen">
        <main className="card auth-card" aria-busy="true">
          <div className="polling">
            <div className="spinner" aria-hidden />
            <p>{g.phase === "polling" ? "Finish signing in in your browser." : "Signing in…"}</p>
            {g.phase === "polling" && (
              <button className="btn btn-ghost" onClick={cancelGoogle}>
                Click to Cancel
              </button>
            )}
          </div>
        </main>
      </div>
    );
  }

  const shownError = error ?? g.error;
  // What a disabled Sign in or Continue waits for.
  const missing = mode === "local" ? missingLocalFields(name, email) : missingAccountFields(email, password);
  const canSubmit = missing === null;

  return (
    <div className="fullscreen">
      <main className="card auth-card" aria-labelledby="signin-title">
        <div className="brand">
          <Logo size={32} />
          <span style={{ fontWeight: 600 }}>Quillmar Tandemix</span>
        </div>
        <h1 id="signin-title">{mode === "account" ? "Sign in" : "Use without an account"}</h1>
        {mode === "local" && (
          <p className="hint">
            Your name and e-mail stay on this computer. You will add a model API key in the next steps.
          </p>
        )}
        <form ref={form} className="stack" onSubmit={submit} aria-describedby={shownError ? "signin-error" : undefined}>
          {mode === "local" && (
            <div className="field">
              <label htmlFor="local-name">Name</label>
              <input id="local-name" className="input" autoComplete="name" value={name} readOnly={working}
                onChange={(e) => setName(e.target.value)} />
            </div>
          )}
          <div className="field">
            <label htmlFor="signin-email">E-mail</label>
            <input id="signin-email" ref={emailRef} className="input" type="email" autoComplete="email" value={email}
              readOnly={working} onChange={(e) => setEmail(e.target.value)} />
          </div>
          {mode === "account" && (
            <div className="field">
              <label htmlFor="signin-password">Password</label>
              <input id="signin-password" className="input" type="password" autoComplete="current-password"
                value={password} readOnly={working} onChange={(e) => setPassword(e.target.value)} />
            </div>
          )}
          {shownError && (
            <p id="signin-error" role="alert" className="error-text">
              {shownError}
            </p>
          )}
          {missing && (
            <p id="signin-missing" className="hint">
              {missing}
            </p>
          )}
          <WorkButton
            type="submit"
            className="btn btn-primary btn-block"
            working={working}
            disabled={!working && !canSubmit}
            aria-describedby={missing ? "signin-missing" : undefined}
          >
            {mode === "account" ? "Sign in" : "Continue"}
          </WorkButton>
        </form>
        {mode === "account" ? (
          <>
            <div className="divider">or</div>
            <button className="btn btn-block" disabled={disabled} onClick={() => void startGoogle()}>
              <img src="/google-mark.svg" alt="" width={16} height={16} />
              Continue with Google
            </button>
            <div className="row-between">
              <button className="link-btn" onClick={() => void createAccount()}>
                Create an account
              </button>
              <button className="link-btn" onClick={() => switchTo("local")}>
                Use without an account
              </button>
            </div>
          </>
        ) : (
          <button className="link-btn" onClick={() => switchTo("account")}>
            Sign in with an account instead
          </button>
        )}
      </main>
    </div>
  );
}
