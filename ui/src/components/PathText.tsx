// Paths, process names and command lines come from the system: they are shown as text only, and
// a long one keeps its start and its end (the folder it sits in and the file name, which tell
// the user most) with the whole value in the tooltip.

// Cuts out the middle of `text` so it is at most `max` characters long, counted in code points
// so a character outside the basic plane is never split.
export function shortenMiddle(text: string, max: number): string {
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  if (max < 2) return "…";
  const keep = max - 1;
  const head = Math.ceil(keep / 2);
  const tail = keep - head;
  return chars.slice(0, head).join("") + "…" + (tail > 0 ? chars.slice(chars.length - tail).join("") : "");
}

// `wrap` lets a long value (a command line) break across lines inside its box.
export function PathText({
  value,
  max = 48,
  className = "",
  wrap = false,
}: {
  value: string;
  max?: number;
  className?: string;
  wrap?: boolean;
}) {
  const shown = shortenMiddle(value, max);
  return (
    <span title={value} className={`${wrap ? "" : "whitespace-nowrap "}${className}`}>
      {shown}
    </span>
  );
}
