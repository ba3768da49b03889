// Passes on the newest value at most once per interval, so a scan that reports thousands of
// files a second still repaints the window only a few times a second. The first value passes at
// once; the last one always arrives, one interval late at most.
export interface Throttle<T> {
  push: (value: T) => void;
  // Drops a value still waiting (the scan ended).
  cancel: () => void;
}

export const PROGRESS_INTERVAL_MS = 250;

export function throttleLatest<T>(deliver: (value: T) => void, intervalMs = PROGRESS_INTERVAL_MS, now: () => number = Date.now): Throttle<T> {
  let last = -Infinity;
  let pending: { value: T } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    timer = null;
    if (!pending) return;
    const { value } = pending;
    pending = null;
    last = now();
    deliver(value);
  };
  return {
    push(value) {
      pending = { value };
      if (timer !== null) return;
      const wait = last + intervalMs - now();
      if (wait <= 0) flush();
      else timer = setTimeout(flush, wait);
    },
    cancel() {
      pending = null;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}
