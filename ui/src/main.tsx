import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import App from "./app/App";
import { applyStoredTheme } from "./lib/theme";
import { RootErrorBoundary } from "./components/ErrorBoundary";
import { followSettingsLanguage, initI18n, loadLanguage, startLanguage } from "./i18n";
import "./styles.css";

function start(language: ReturnType<typeof startLanguage>): void {
  initI18n(language);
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
}

applyStoredTheme();
const language = startLanguage();
// A window in Spanish waits for its texts (a chunk of the embedded build) before its first frame;
// if they cannot be had it starts in English rather than not at all.
void loadLanguage(language).then(
  () => start(language),
  () => start("en"),
);
