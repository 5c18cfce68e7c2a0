// The page's root: nothing until the sign-in state settles (the window is
// hidden until then), then sign-in, onboarding or the application.
import { viewOf } from "./logic/session";
import { session } from "./stores";
import { shallowEqual, useStore } from "./stores/createStore";
import { MainLayout } from "./components/MainLayout";
import { Onboarding } from "./components/Onboarding";
import { Banner } from "./components/Notice";
import { SignIn } from "./components/SignIn";
import { ToastHome, Toasts } from "./components/Toasts";

export function App({ initialVisibility }: { initialVisibility: DocumentVisibilityState }) {
  const { view, onboarding } = useStore(session, (st) => ({ view: viewOf(st), onboarding: st.onboarding }), shallowEqual);
  return (
    <div id="app-root" data-initial-visibility={initialVisibility} data-view={view}>
      {view !== "app" && <Banner />}
      {view !== "app" && <ToastHome />}
      {view === "signin" && <SignIn />}
      {view === "onboarding" && <Onboarding key={onboarding ?? "pending"} />}
      {view === "app" && <MainLayout />}
      <Toasts />
    </div>
  );
}
