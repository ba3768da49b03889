// A dialog over a dimmed window: focus trap, Esc, and (unless told otherwise) a click on the dim
// area closes it while clicks inside the panel do not.
import { useEffect, useSyncExternalStore, type ReactNode } from "react";

import { useFocusTrap } from "./useFocusTrap";

// How many dialogs are open, so what would lie over them (the banners) waits until they close.
let openDialogs = 0;
const listeners = new Set<() => void>();
function changeOpen(delta: number) {
  openDialogs += delta;
  for (const listener of listeners) listener();
}
function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useDialogOpen(): boolean {
  return useSyncExternalStore(subscribe, () => openDialogs > 0);
}

export interface ModalProps {
  onClose: () => void;
  // Accessible name: a label, or the id of the element that names the dialog.
  label?: string;
  labelledBy?: string;
  closeOnBackdrop?: boolean;
  overlayClassName?: string;
  className?: string;
  children: ReactNode;
}

export function Modal({
  onClose,
  label,
  labelledBy,
  closeOnBackdrop = true,
  overlayClassName = "fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4",
  className = "",
  children,
}: ModalProps) {
  const panel = useFocusTrap<HTMLDivElement>(true, onClose);
  useEffect(() => {
    changeOpen(1);
    return () => changeOpen(-1);
  }, []);
  return (
    <div
      className={overlayClassName}
      onMouseDown={(e) => {
        if (closeOnBackdrop && e.target === e.currentTarget) onClose();
      }}
    >
      <div ref={panel} role="dialog" aria-modal="true" aria-label={label} aria-labelledby={labelledBy} className={className}>
        {children}
      </div>
    </div>
  );
}
