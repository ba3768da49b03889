// Byte counts as people read them: whole bytes below 1 KB, one decimal up to MB, two for GB.
const KB = 1_024;
const MB = 1_048_576;
const GB = 1_073_741_824;

export function formatSize(bytes: number): string {
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${(bytes / GB).toFixed(2)} GB`;
}
