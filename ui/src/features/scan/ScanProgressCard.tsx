// Slot for the running scan's progress card: until the card is built, one plain line with the
// real counts.
import type { ScanProgress } from "../../api";

export function ScanProgressCard({ progress }: { progress: ScanProgress }) {
  return (
    <div role="status" className="rounded-xl border border-zinc-800 bg-vrell-900/50 p-4 text-sm text-zinc-300">
      Scanning {progress.files_scanned}/{progress.total_files}
    </div>
  );
}
