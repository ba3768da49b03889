// Byte counts as people read them: whole bytes below 1 KB, one decimal up to MB, two for GB, with
// the window's decimal mark.
import { formatDecimal } from "../i18n";

const KB = 1_024;
const MB = 1_048_576;
const GB = 1_073_741_824;

export function formatSize(bytes: number): string {
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${formatDecimal(bytes / KB, 1)} KB`;
  if (bytes < GB) return `${formatDecimal(bytes / MB, 1)} MB`;
  return `${formatDecimal(bytes / GB, 2)} GB`;
}
