// Which of the threats found the dashboard lists: every file still on disk with what was found
// in it, whenever it was found, then those dealt with in the last 30 days, newest first.
import type { Detection, DetectionState } from "../../api";

export const RECENT_DAYS = 30;
export const RECENT_ROWS = 5;

// Still waiting for the user: the file is there with what was found, or could not be checked.
export function isOutstanding(state: DetectionState): boolean {
  return state === "on_disk" || state === "unverified";
}

export function recentDetections(detections: readonly Detection[], nowMs: number): Detection[] {
  const since = nowMs - RECENT_DAYS * 86_400_000;
  return detections
    .filter((d) => isOutstanding(d.state) || d.last_seen >= since)
    .sort((a, b) => Number(isOutstanding(b.state)) - Number(isOutstanding(a.state)) || b.last_seen - a.last_seen)
    .slice(0, RECENT_ROWS);
}
