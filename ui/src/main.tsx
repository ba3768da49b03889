import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import App from "./app/App";
import { applyStoredTheme } from "./lib/theme";
import { RootErrorBoundary } from "./components/ErrorBoundary";
import { followSettingsLanguage, initI18n } from "./i18n";
import "./styles.css";

initI18n();
applyStoredTheme();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <RootErrorBoundary>
        <App />
      </RootErrorBoundary>
    </StrictMode>,
  );
}
// After the start-up gate's own request, so the first page does not wait behind it.
setTimeout(() => void followSettingsLanguage(), 0);
