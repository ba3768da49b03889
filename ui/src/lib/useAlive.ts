// A ref that reads false once the component has gone, so a late answer sets no state.
import { useEffect, useRef, type RefObject } from "react";

export function useAlive(): RefObject<boolean> {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
