// A dialog over a dimmed window: focus trap, Esc, and (unless told otherwise) a click on the dim
// area closes it while clicks inside the panel do not.
import type { ReactNode } from "react";

import { useFocusTrap } from "./useFocusTrap";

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
