// The window never navigates to a file dropped outside a drop zone; drop zones handle their own
// drops before the event reaches the window.
import { useEffect } from "react";

export function usePreventStrayDrops() {
  useEffect(() => {
    const stop = (event: DragEvent) => event.preventDefault();
    window.addEventListener("dragover", stop);
    window.addEventListener("drop", stop);
    return () => {
      window.removeEventListener("dragover", stop);
      window.removeEventListener("drop", stop);
    };
  }, []);
}
