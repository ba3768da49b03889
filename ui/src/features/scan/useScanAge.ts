// Ages of stored scans, written as every other age is.
import { useRelativeAge } from "../../components/RelativeAge";

export function useScanAge() {
  const age = useRelativeAge();
  return (finishedMs: number, nowMs: number = Date.now()): string => age(finishedMs / 1000, nowMs);
}
