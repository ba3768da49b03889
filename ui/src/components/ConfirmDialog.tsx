import { useId, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Modal } from "./Modal";

export interface ConfirmDialogProps {
  title: string;
  children: ReactNode;
  onClose: () => void;
  onConfirm: () => void;
  confirmLabel: string;
  confirmDanger?: boolean;
  confirmDisabled?: boolean;
}

// A confirmation box over a dimmed window. A click on the dim area does nothing: the question
// is answered only by its buttons or Esc.
export function ConfirmDialog({
  title,
  children,
  onClose,
  onConfirm,
  confirmLabel,
  confirmDanger = false,
  confirmDisabled = false,
}: ConfirmDialogProps) {
  const { t } = useTranslation();
  const titleId = useId();
  return (
    <Modal
      onClose={onClose}
      labelledBy={titleId}
      closeOnBackdrop={false}
      className="w-full max-w-md rounded-xl border border-zinc-800 bg-vrell-900 p-5 text-zinc-200 shadow-2xl"
    >
        <h2 id={titleId} className="text-base font-semibold text-zinc-100">
          {title}
        </h2>
        <div className="mt-3 space-y-3 text-sm text-zinc-300">{children}</div>
        <div className="mt-5 flex justify-end gap-2">
          <button
            type="button"
            onClick={onClose}
            className="rounded-md border border-zinc-700 px-3.5 py-1.5 text-sm text-zinc-300 hover:bg-zinc-800"
          >
            {t("common.cancel")}
          </button>
          <button
            type="button"
            onClick={onConfirm}
            disabled={confirmDisabled}
            className={`rounded-md px-3.5 py-1.5 text-sm font-medium text-white disabled:cursor-not-allowed disabled:opacity-40 ${
              confirmDanger ? "bg-red-600 hover:bg-red-500" : "bg-cyan-600 hover:bg-cyan-700"
            }`}
          >
            {confirmLabel}
          </button>
        </div>
    </Modal>
  );
}
