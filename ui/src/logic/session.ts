// The sign-in state and what follows each change of it: the splash closes
// (and "main" shows) whenever the state settles, the onboarding status is
// asked whenever it settles signed in.
import * as api from "../api/commands";
import { reasonOf } from "../api/errors";
import type { User } from "../api/types";
import { preloadMarkdownView } from "../render/loadMarkdown";
import { createStore } from "../stores/createStore";
import { conversations, prompts, session, ui, type SessionState } from "../stores";

export const RESTORE_TIMEOUT_MS = 10_000;
export const POLL_INTERVAL_MS = 1000;
export const GOOGLE_LIMIT_MS = 10 * 60_000;

export type View = "blank" | "signin" | "onboarding" | "app";

// What the page shows for a sign-in state: nothing until it settles, then
// sign-in, onboarding or the main layout.
export function viewOf(s: SessionState): View {
  if (!s.isInitialized) return "blank";
  if (!s.isAuthenticated) return "signin";
  const done = s.onboarding ? s.onboarding === "onboardingComplete" : (s.user?.onboardingCompleted ?? false);
  return done ? "app" : "onboarding";
}

export function track(eventName: string, properties: Record<string, unknown> = {}): Promise<void> {
  return api.track_analytics_event(eventName, properties).then(
    () => undefined,
    (error) => console.warn("Analytics tracking failed:", reasonOf(error)),
  );
}

// Counts sign-in attempts, so a restore that answers late does not override
// what the user started meanwhile.
let attempts = 0;

function applyAuth(patch: Partial<SessionState>): void {
  const prev = session.get();
  const next = { ...prev, ...patch };
  session.set(next);
  const settled = next.isInitialized && !next.isLoading;
  if (!settled) return;
  api.close_splashscreen().then(preloadMarkdownView, () => {});
  if (next.isAuthenticated) void refreshOnboarding();
}

export async function refreshOnboarding(): Promise<void> {
  const userId = session.get().user?.id;
  let status: SessionState["onboarding"];
  try {
    status = await api.check_onboarding_status();
  } catch {
    status = "onboardingComplete";
  }
  if (session.get().user?.id === userId && session.get().isAuthenticated) {
    session.set((s) => ({ ...s, onboarding: status }));
  }
}

// A banner speaks of the session it was raised in (a key, a sign-in that
// ran out): it ends with it.
function endBanner(): void {
  if (ui.get().banner) ui.set((s) => ({ ...s, banner: null }));
}

function signedIn(user: User, method: SessionState["method"]) {
  endBanner();
  applyAuth({
    user,
    isAuthenticated: true,
    isLoading: false,
    isInitialized: true,
    onboarding: null,
    method,
    signedInAt: Date.now(),
  });
}

function signedOut() {
  applyAuth({
    user: null,
    isAuthenticated: false,
    isLoading: false,
    isInitialized: true,
    onboarding: null,
    method: null,
    signedInAt: null,
  });
}

// Start-up: restore_session raced against 10 s. A User that comes after the
// timer still signs in, unless a sign-in attempt started meanwhile.
export function restoreSession(): Promise<void> {
  const attemptAtStart = attempts;
  let timedOut = false;
  return new Promise<void>((resolve) => {
    const timer = setTimeout(() => {
      timedOut = true;
      console.error("Session restore failed:", "Session restore timeout after 10 seconds");
      signedOut();
      resolve();
    }, RESTORE_TIMEOUT_MS);
    api.restore_session().then(
      (user) => {
        clearTimeout(timer);
        if (timedOut) {
          if (user && attempts === attemptAtStart && !session.get().isAuthenticated) {
            void track("user_logged_in", { method: "session_restore" }).finally(() => {});
            signedIn(user, "session_restore");
          }
          return;
        }
        if (user) {
          void track("user_logged_in", { method: "session_restore" });
          signedIn(user, "session_restore");
        } else {
          signedOut();
        }
        resolve();
      },
      () => {
        clearTimeout(timer);
        if (!timedOut) {
          signedOut();
          resolve();
        }
      },
    );
  });
}

export async function loginWithEmail(email: string, password: string): Promise<void> {
  attempts++;
  applyAuth({ isLoading: true });
  try {
    const user = await api.login(email, password);
    void track("user_logged_in", { method: "email" });
    signedIn(user, "email");
  } catch (error) {
    signedOut();
    throw error;
  }
}

// "Use without an account": a local user for this OS account; the same
// e-mail later signs that user in again.
export async function signInWithoutAccount(name: string, email: string): Promise<void> {
  attempts++;
  applyAuth({ isLoading: true });
  try {
    const user = await api.create_onboarding_user(name, email);
    signedIn(user, "local");
  } catch (error) {
    signedOut();
    throw error;
  }
}

export async function signOut(): Promise<void> {
  const { method, signedInAt } = session.get();
  applyAuth({ isLoading: true });
  try {
    await api.logout();
    const props =
      (method === "email" || method === "google") && signedInAt != null
        ? { session_duration_ms: Date.now() - signedInAt }
        : {};
    void track("user_logged_out", props);
  } catch {
    // signed out all the same
  }
  // The next user starts from a clean chat view.
  conversations.reset();
  prompts.reset();
  ui.set((s) => ({ ...s, screen: "chat", deskForm: null, reportOpen: false, preview: null }));
  endBanner();
  signedOut();
}

// ----- Google sign-in -----

export interface GoogleState {
  phase: "idle" | "polling" | "exchanging";
  error: string | null;
}
export const google = createStore<GoogleState>({ phase: "idle", error: null });

let pollTimer: ReturnType<typeof setInterval> | null = null;
let limitTimer: ReturnType<typeof setTimeout> | null = null;
let inFlight = false;
let exchanged = false;

function stopPolling() {
  if (pollTimer) clearInterval(pollTimer);
  if (limitTimer) clearTimeout(limitTimer);
  pollTimer = limitTimer = null;
}

async function pollOnce(): Promise<void> {
  if (inFlight || google.get().phase !== "polling") return;
  inFlight = true;
  let code: string | null = null;
  try {
    code = await api.poll_oauth_code();
  } catch (error) {
    console.error("OAuth poll failed:", reasonOf(error));
  } finally {
    inFlight = false;
  }
  if (!code || google.get().phase !== "polling" || exchanged) return;
  exchanged = true;
  stopPolling();
  google.set({ phase: "exchanging", error: null });
  try {
    const user = await api.exchange_code_for_token(code);
    if (!user) {
      google.set({ phase: "idle", error: "Authentication failed. Please try again." });
      return;
    }
    google.set({ phase: "idle", error: null });
    void track("user_logged_in", { method: "google" });
    signedIn(user, "google");
  } catch (error) {
    const reason = reasonOf(error);
    google.set({ phase: "idle", error: reason || "Failed to complete authentication. Please try again." });
  }
}

export async function startGoogle(): Promise<void> {
  attempts++;
  stopPolling();
  exchanged = false;
  google.set({ phase: "idle", error: null });
  try {
    await api.start_google_oauth();
  } catch {
    google.set({ phase: "idle", error: "Failed to start Google authentication." });
    return;
  }
  google.set({ phase: "polling", error: null });
  pollTimer = setInterval(() => void pollOnce(), POLL_INTERVAL_MS);
  limitTimer = setTimeout(() => {
    stopPolling();
    google.set({ phase: "idle", error: "Google sign-in timed out. Please try again." });
  }, GOOGLE_LIMIT_MS);
}

// "Click to Cancel": stops polling; the native side is told nothing.
export function cancelGoogle(): void {
  stopPolling();
  google.set({ phase: "idle", error: null });
}

// "deep-link-auth-success": poll at once instead of waiting for the tick.
export function pollNow(): void {
  void pollOnce();
}

export function resetSessionLogic(): void {
  stopPolling();
  inFlight = false;
  exchanged = false;
  attempts = 0;
  google.reset();
}

// What "Use without an account" still needs before it can go on: "Enter
// your name and e-mail address to continue.", or the one missing; null when
// nothing is.
// What a disabled "Sign in" waits for; null when the form can be sent.
export function missingAccountFields(email: string, password: string): string | null {
  const wanted = [email.trim() ? "" : "your e-mail address", password ? "" : "your password"].filter(Boolean);
  return wanted.length ? `Enter ${wanted.join(" and ")} to sign in.` : null;
}

export function missingLocalFields(name: string, email: string): string | null {
  const address = email.trim();
  const wanted = [
    name.trim() ? "" : "your name",
    !address ? "your e-mail address" : /\S+@\S+/.test(address) ? "" : "a full e-mail address",
  ].filter(Boolean);
  return wanted.length ? `Enter ${wanted.join(" and ")} to continue.` : null;
}
