import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { announceReady } from "./bridge";
import "./styles.css";

// The window starts hidden; remember how the page first saw it.
const initialVisibility = document.visibilityState;
void announceReady();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App initialVisibility={initialVisibility} />
  </StrictMode>,
);
