import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { announceReady } from "./bridge";
import { startApp } from "./logic/startup";
import "./styles/app.css";

// The window starts hidden; remember how the page first saw it.
const initialVisibility = document.visibilityState;
void announceReady().then(() => startApp());

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App initialVisibility={initialVisibility} />
  </StrictMode>,
);
