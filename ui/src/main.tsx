import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { installAutoFocus } from "./components/autofocus";
import { installFocusRequests } from "./components/focus";
import { announceReady } from "./bridge";
import { startApp } from "./logic/startup";
import "./styles/app.css";

// The window starts hidden; remember how the page first saw it.
const initialVisibility = document.visibilityState;
// The announcement and the listeners in one task: the native side holds back
// events emitted before the announcement (a link that started the
// application) and sends them right after it, and no event can run before
// this task ends, so every held event finds its listener.
void announceReady();
startApp();

installAutoFocus();
installFocusRequests();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App initialVisibility={initialVisibility} />
  </StrictMode>,
);
