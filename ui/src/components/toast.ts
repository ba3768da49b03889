// The toast store: usable from any component or plain function, rendered by ToastViewport.
export type ToastVariant = "info" | "success" | "warning" | "error";

export interface Toast {
  id: number;
  variant: ToastVariant;
  message: string;
  // Milliseconds; 0 or less keeps the toast until it is dismissed.
  duration: number;
  createdAt: number;
}

export interface ToastOptions {
  duration?: number;
}

type Listener = (toasts: Toast[]) => void;

export const DEFAULT_TOAST_MS = 3500;

export function createToastStore(now: () => number = Date.now) {
  let nextId = 1;
  let toasts: Toast[] = [];
  const listeners = new Set<Listener>();
  const timers = new Map<number, ReturnType<typeof setTimeout>>();

  const notify = () => {
    for (const listener of listeners) listener(toasts.slice());
  };

  const dismiss = (id: number) => {
    const timer = timers.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      timers.delete(id);
    }
    const before = toasts.length;
    toasts = toasts.filter((t) => t.id !== id);
    if (toasts.length !== before) notify();
  };

  const add = (variant: ToastVariant, message: string, options: ToastOptions = {}) => {
    const duration = options.duration ?? DEFAULT_TOAST_MS;
    const toast: Toast = { id: nextId++, variant, message, duration, createdAt: now() };
    toasts = [...toasts, toast];
    notify();
    if (duration > 0) {
      timers.set(
        toast.id,
        setTimeout(() => dismiss(toast.id), duration),
      );
    }
    return toast.id;
  };

  return {
    info: (message: string, options?: ToastOptions) => add("info", message, options),
    success: (message: string, options?: ToastOptions) => add("success", message, options),
    warning: (message: string, options?: ToastOptions) => add("warning", message, options),
    error: (message: string, options?: ToastOptions) => add("error", message, options),
    dismiss,
    subscribe(listener: Listener): () => void {
      listeners.add(listener);
      listener(toasts.slice());
      return () => {
        listeners.delete(listener);
      };
    },
    // Tests start from an empty store.
    reset() {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
      toasts = [];
      nextId = 1;
      notify();
    },
  };
}

export type ToastStore = ReturnType<typeof createToastStore>;

export const toast: ToastStore = createToastStore();
