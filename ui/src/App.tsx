// The page's root: nothing until the sign-in state settles (the window is
// hidden until then), then sign-in, onboarding or the application.
import { session } from "./stores";
import { shallowEqual, useStore } from "./stores/createStore";
import { MainLayout } from "./components/MainLayout";
import { Onboarding } from "./components/Onboarding";
import { SignIn } from "./components/SignIn";
import { Toasts } from "./components/Toasts";

export function App({ initialVisibility }: { initialVisibility: DocumentVisibilityState }) {
  const s = useStore(
    session,
    (st) => ({
      initialized: st.isInitialized,
      authenticated: st.isAuthenticated,
      onboarding: st.onboarding,
      completed: st.user?.onboardingCompleted ?? false,
    }),
    shallowEqual,
  );
  let view: "blank" | "signin" | "onboarding" | "app" = "blank";
  if (s.initialized) {
    if (!s.authenticated) view = "signin";
    else {
      const done = s.onboarding ? s.onboarding === "onboardingComplete" : s.completed;
      view = done ? "app" : "onboarding";
    }
  }
  return (
    <div id="app-root" style={{ height: "100%" }} data-initial-visibility={initialVisibility} data-view={view}>
      {view === "signin" && <SignIn />}
      {view === "onboarding" && <Onboarding key={s.onboarding ?? "pending"} />}
      {view === "app" && <MainLayout />}
      <Toasts />
    </div>
  );
}
