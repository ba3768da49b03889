import { useEffect, useState } from "react";

import { toast as defaultStore, type Toast, type ToastStore, type ToastVariant } from "./toast";
import i18n from "../i18n";
import { CloseIcon } from "./icons";

// Each toast sits on the panel colour: the deep hue fills stay dark in the light theme while the
// text tints turn deep, so a hued fill would leave its text unreadable there.
const TONE: Record<ToastVariant, string> = {
  info: "border-zinc-700 bg-zinc-900 text-zinc-100",
  success: "border-emerald-700/60 bg-vrell-900 text-emerald-100",
  warning: "border-amber-700/60 bg-vrell-900 text-amber-100",
  error: "border-red-700/60 bg-vrell-900 text-red-100",
};

const BAR: Record<ToastVariant, string> = {
  info: "bg-zinc-400",
  success: "bg-emerald-500",
  warning: "bg-amber-500",
  error: "bg-red-500",
};

function VariantIcon({ variant }: { variant: ToastVariant }) {
  const common = {
    width: 18,
    height: 18,
    viewBox: "0 0 24 24",
    fill: "none",
    stroke: "currentColor",
    strokeWidth: 2,
    strokeLinecap: "round" as const,
    strokeLinejoin: "round" as const,
    "aria-hidden": true,
    className: "mt-0.5 shrink-0",
  };
  switch (variant) {
    case "success":
      return (
        <svg {...common}>
          <path d="M5 12l5 5L20 7" />
        </svg>
      );
    case "warning":
      return (
        <svg {...common}>
          <path d="M12 3l10 18H2z" />
          <path d="M12 10v4M12 17.5v.5" />
        </svg>
      );
    case "error":
      return (
        <svg {...common}>
          <circle cx="12" cy="12" r="9" />
          <path d="M9 9l6 6M15 9l-6 6" />
        </svg>
      );
    default:
      return (
        <svg {...common}>
          <circle cx="12" cy="12" r="9" />
          <path d="M12 11v5M12 7.5v.5" />
        </svg>
      );
  }
}

function ToastItem({ item, store }: { item: Toast; store: ToastStore }) {
  return (
    <div
      role="status"
      aria-live="polite"
      className={`pointer-events-auto relative overflow-hidden rounded-lg border shadow-lg animate-toast-in ${TONE[item.variant]}`}
    >
      <div className="flex items-start gap-2.5 px-3.5 py-3 text-sm">
        <VariantIcon variant={item.variant} />
        <p className="min-w-0 flex-1 break-words">{item.message}</p>
        <button
          type="button"
          aria-label={i18n.t("ui.banner_dismiss")}
          onClick={() => store.dismiss(item.id)}
          className="shrink-0 rounded p-0.5 opacity-60 hover:opacity-100 focus-visible:outline-2 focus-visible:outline-cyan-500"
        >
          <CloseIcon />
        </button>
      </div>
      {item.duration > 0 && (
        <div
          className={`absolute bottom-0 left-0 h-0.5 animate-toast-bar ${BAR[item.variant]}`}
          style={{ animationDuration: `${item.duration}ms` }}
        />
      )}
    </div>
  );
}

export function ToastViewport({ store = defaultStore }: { store?: ToastStore }) {
  const [items, setItems] = useState<Toast[]>([]);
  useEffect(() => store.subscribe(setItems), [store]);
  return (
    <div className="pointer-events-none fixed top-4 right-4 z-[70] flex w-[340px] max-w-[calc(100vw-2rem)] flex-col gap-2">
      {items.map((item) => (
        <ToastItem key={item.id} item={item} store={store} />
      ))}
    </div>
  );
}
