// Pages drop answers nobody waits for any more: the one way an async step here asks whether it
// may still write state. `alive()` is true while the component is mounted; `alive.next()` starts
// an ask and hands back its own check, which turns false once the component is gone or a later
// ask replaced it, so a slow answer to an older ask never overwrites a newer one.
import { useEffect, useRef, useState } from "react";

export interface Alive {
  (): boolean;
  next(): () => boolean;
}

export function useAlive(): Alive {
  const mounted = useRef(false);
  const asks = useRef(0);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const [alive] = useState<Alive>(() =>
    Object.assign(() => mounted.current, {
      next: () => {
        const mine = ++asks.current;
        return () => mounted.current && mine === asks.current;
      },
    }),
  );
  return alive;
}
