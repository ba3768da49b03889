// The running scan's figures: its clock, its share done, the time left and the file it reads.

// "mm:ss"; minutes may grow past 99.
export function minutesSeconds(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000) || 0);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(s / 60))}:${pad(s % 60)}`;
}

export function percent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}

// The time left is shown only once it rests on a measured rate: a few seconds and a tenth of the
// files in. Before that the first, largest files make any guess wildly off (893 minutes for a
// scan of seven seconds).
export const ETA_MIN_ELAPSED_MS = 5_000;
export const ETA_MIN_SHARE = 0.1;

export function etaMs(done: number, total: number, elapsedMs: number): number | null {
  if (!(done > 0) || !(total > done)) return null;
  if (!(elapsedMs >= ETA_MIN_ELAPSED_MS) || done < total * ETA_MIN_SHARE) return null;
  return ((total - done) * elapsedMs) / done;
}

export function tailOfPath(path: string): string {
  return path.length > 60 ? `...${path.slice(-57)}` : path;
}
