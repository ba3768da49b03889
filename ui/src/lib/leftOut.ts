// The files a scan did not scan whole, as its result and its history row carry them: the counts
// are the totals, the list the first few with their size and why.
import type { LeftOutFile, LeftOutReason, ScanResult } from "../api";

export type LeftOutCounts = Pick<ScanResult, "files_unreadable" | "files_too_large" | "files_not_fully_scanned" | "files_left_out">;

const REASONS: readonly LeftOutReason[] = ["too_large", "unreadable", "not_fully_scanned"];

export function knownReason(reason: unknown): LeftOutReason | null {
  return REASONS.includes(reason as LeftOutReason) ? (reason as LeftOutReason) : null;
}

// How many files the scan left out, by its counts; a list longer than the counts (a sender that
// counts one kind only) is taken at its length.
export function leftOutCount(r: LeftOutCounts): number {
  const counted = (r.files_unreadable ?? 0) + (r.files_too_large ?? 0) + (r.files_not_fully_scanned ?? 0);
  return Math.max(counted, leftOutList(r)?.length ?? 0);
}

// The listed files, or null when the sender kept none (an older back end's row): which files they
// were is then not known.
export function leftOutList(r: Pick<ScanResult, "files_left_out">): LeftOutFile[] | null {
  const list: unknown = r.files_left_out;
  if (!Array.isArray(list)) return null;
  return list.filter(
    (f): f is LeftOutFile =>
      typeof f === "object" && f !== null && typeof (f as LeftOutFile).path === "string" &&
      ((f as LeftOutFile).size === null || typeof (f as LeftOutFile).size === "number"),
  );
}
