import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import App from "./app/App";
import { applyStoredTheme } from "./app/theme";
import { RootErrorBoundary } from "./components/ErrorBoundary";
import { followSettingsLanguage, initI18n } from "./i18n";
import "./styles.css";

initI18n();
applyStoredTheme();
void followSettingsLanguage();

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
