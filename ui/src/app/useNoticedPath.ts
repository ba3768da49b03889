import { useEffect, useState } from "react";

import { useAlive } from "../lib/useAlive";

// The path a start-up notice names in `field`, asked for once: null while the answer is out,
// when there is no such notice or it cannot be had, and once `setPath(null)` hides it.
export function useNoticedPath<N extends object>(ask: () => Promise<N | null>, field: keyof N) {
  const alive = useAlive();
  const [path, setPath] = useState<string | null>(null);

  useEffect(() => {
    ask().then(
      (notice) => {
        const named = notice ? notice[field] : undefined;
        if (alive() && typeof named === "string") setPath(named);
      },
      () => undefined,
    );
  }, [alive, ask, field]);

  return [path, setPath] as const;
}
