// Pages drop answers that arrive after they were left: this tells an async step whether its
// component is still mounted.
import { useCallback, useEffect, useRef } from "react";

export function useAlive(): () => boolean {
  const alive = useRef(false);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return useCallback(() => alive.current, []);
}
