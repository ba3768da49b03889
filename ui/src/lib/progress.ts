// The running scan's figures: its clock, its share done, the time left and the file it reads.
import type { ScanProgress } from "../api";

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

// `done` and `total` are the bytes when the scan tells them: files go largest first, so the
// share of files done says little of the time left (10 minutes left shown at 1 minute of a scan
// of under 2).
export function etaMs(done: number, total: number, elapsedMs: number): number | null {
  if (!(done > 0) || !(total > done)) return null;
  if (!(elapsedMs >= ETA_MIN_ELAPSED_MS) || done < total * ETA_MIN_SHARE) return null;
  return ((total - done) * elapsedMs) / done;
}

// The time left of a running scan: from its bytes when it tells them, else from its files.
export function scanEtaMs(p: ScanProgress): number | null {
  if (typeof p.total_bytes === "number" && p.total_bytes > 0 && typeof p.bytes_scanned === "number") {
    if (p.files_scanned >= p.total_files) return null;
    return etaMs(p.bytes_scanned, p.total_bytes, p.elapsed_ms);
  }
  return etaMs(p.files_scanned, p.total_files, p.elapsed_ms);
}

// Still listing: nothing hashed, no file named, and no bytes counted yet.
export function isListing(p: ScanProgress): boolean {
  return p.files_scanned === 0 && p.current_path === "" && !(typeof p.total_bytes === "number" && p.total_bytes > 0);
}

export function tailOfPath(path: string): string {
  return path.length > 60 ? `...${path.slice(-57)}` : path;
}

// What a scan shows from the click until its first event: started, nothing listed yet.
export function startedProgress(): ScanProgress {
  return { scan_id: 0, files_scanned: 0, total_files: 0, current_path: "", threats_so_far: 0, elapsed_ms: 0 };
}
