// A value from the system (path, process name, command line) as plain text; a long one keeps
// its start and end, which tell most, and the whole value is in the tooltip.
export function shortenMiddle(text: string, max: number): string {
  if (text.length <= max) return text;
  const keep = max - 1;
  const head = Math.ceil(keep / 2);
  return `${text.slice(0, head)}…${text.slice(text.length - (keep - head))}`;
}

export function MiddleText({ text, max = 96, className }: { text: string; max?: number; className?: string }) {
  const shown = shortenMiddle(text, max);
  return (
    <span className={className} title={shown === text ? undefined : text}>
      {shown}
    </span>
  );
}
