import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { backendErrorText } from "../lib/engineText";

export function LoadingState({ label }: { label?: string }) {
  const { t } = useTranslation();
  return (
    <div role="status" className="flex items-center gap-2 py-6 text-sm text-zinc-400">
      <span
        aria-hidden="true"
        className="h-3.5 w-3.5 animate-spin rounded-full border-2 border-zinc-600 border-t-cyan-400"
      />
      {label ?? t("common.loading")}
    </div>
  );
}

export function EmptyState({
  icon,
  title,
  children,
}: {
  icon?: ReactNode;
  title: string;
  children?: ReactNode;
}) {
  return (
    <div className="flex flex-col items-center gap-2 rounded-xl border border-zinc-800 bg-vrell-900/40 px-6 py-10 text-center">
      {icon && <div className="text-zinc-500">{icon}</div>}
      <p className="text-sm font-medium text-zinc-200">{title}</p>
      {children && <div className="max-w-md text-xs text-zinc-500">{children}</div>}
    </div>
  );
}

// A command's failure text as the page shows it: the back end's known texts in the window's
// language.
export function ErrorBox({ message }: { message: string | null | undefined }) {
  const { t } = useTranslation();
  if (!message) return null;
  return (
    <div
      role="alert"
      className="rounded-lg border border-red-500/30 bg-red-500/10 px-3.5 py-2.5 text-sm break-words text-red-300"
    >
      {backendErrorText(t, message)}
    </div>
  );
}
