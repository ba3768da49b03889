// Paths, process names and command lines come from the system: they are shown as text only, with
// their control characters written out (displayPath), and
// a long one keeps its start and its end (the folder it sits in and the file name, which tell
// the user most) with the whole value in the tooltip.
import { useLayoutEffect, useMemo, useRef, useState } from "react";

import { displayPath } from "../lib/pathDisplay";

// The written-out characters of displayPath ("[U+202E]") as [start, end) ranges of code points: a
// cut never falls inside one, as half a code ("E]fdp.exe") hides the very character it warns of.
function codeRanges(chars: readonly string[]): [number, number][] {
  const ranges: [number, number][] = [];
  for (let i = 0; i + 8 <= chars.length; i++) {
    if (chars[i] === "[" && /^\[U\+[0-9A-F]{4}\]$/.test(chars.slice(i, i + 8).join(""))) {
      ranges.push([i, i + 8]);
      i += 7;
    }
  }
  return ranges;
}

// The start of the written-out code that `at` falls inside, or `at` itself.
function codeStart(ranges: readonly [number, number][], at: number): number {
  const inside = ranges.find(([s, e]) => s < at && at < e);
  return inside ? inside[0] : at;
}

// The end of the written-out code that `at` falls inside, or `at` itself.
function codeEnd(ranges: readonly [number, number][], at: number): number {
  const inside = ranges.find(([s, e]) => s < at && at < e);
  return inside ? inside[1] : at;
}

// Cuts out the middle of `text` so it is at most `max` characters long, counted in code points
// so a character outside the basic plane is never split. A written-out code the end would cut
// into is kept whole there, as the file's name is what tells most, and the start gives way.
export function shortenMiddle(text: string, max: number): string {
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  if (max < 2) return "…";
  const keep = max - 1;
  const ranges = codeRanges(chars);
  let tailStart = chars.length - (keep - Math.ceil(keep / 2));
  if (keep - Math.ceil(keep / 2) > 0) {
    const whole = codeStart(ranges, tailStart);
    // A code longer than the room the end has is left out rather than kept half.
    tailStart = chars.length - whole <= keep ? whole : codeEnd(ranges, tailStart);
  }
  const tail = chars.length - tailStart;
  const head = codeStart(ranges, keep - tail);
  return chars.slice(0, head).join("") + "…" + (tail > 0 ? chars.slice(tailStart).join("") : "");
}

// Cuts `text` as shortenMiddle does, unless another of `others` would then read the same: the cut
// then keeps where the two part, so two files in look-alike folders never show one path. The
// place they part is shown from the start of its folder's name, between a shorter start and the
// end, with a second "…" when the end does not follow on.
export function shortenAmong(text: string, others: readonly string[], max: number): string {
  const plain = shortenMiddle(text, max);
  const chars = Array.from(text);
  if (chars.length <= max || max < 8) return plain;
  let from = -1;
  for (const other of others) {
    if (other === text || shortenMiddle(other, max) !== plain) continue;
    const theirs = Array.from(other);
    let same = 0;
    while (same < chars.length && same < theirs.length && chars[same] === theirs[same]) same++;
    from = from < 0 ? same : Math.min(from, same);
  }
  if (from < 0) return plain;

  // The end keeps the file's name whole where it takes no more than half the room and leaves
  // the parting place a quarter.
  const head = Math.max(1, Math.floor(max / 4));
  const name = chars.length - chars.lastIndexOf("/");
  const wanted = Math.max(Math.floor(max / 3), Math.min(name, Math.floor(max / 2)));
  const tail = Math.max(1, Math.min(max - head - Math.max(1, Math.floor(max / 4)) - 2, wanted));
  const window = max - head - tail - 2;
  let start = from;
  while (start > head && from - start < Math.floor(window / 2) && chars[start - 1] !== "/") start--;
  const ranges = codeRanges(chars);
  const lead = chars.slice(0, codeStart(ranges, head)).join("") + "…";
  // The end follows on from the parting place: one cut, the rest of the room for the end.
  if (chars.length - start <= max - head - 1) return lead + chars.slice(codeEnd(ranges, chars.length - (max - head - 1))).join("");
  if (window < 1) return plain;
  const middle = chars.slice(codeEnd(ranges, start), codeStart(ranges, start + window)).join("");
  return lead + middle + "…" + chars.slice(codeEnd(ranges, chars.length - tail)).join("");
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
  const visible = displayPath(value);
  return (
    <span title={visible} className={`${wrap ? "" : "whitespace-nowrap "}${className}`}>
      {shortenMiddle(visible, max)}
    </span>
  );
}

// A path cut to the room its box has, apart from its neighbours: as many characters as fit the box's width in the text's own
// font, kept up to date as the window is resized. Without layout (tests) it keeps `max`.
// `among`: the other paths shown beside this one, which its cut must never read the same as.
export function FittedPathText({
  value,
  max = 48,
  className = "",
  among = [],
}: {
  value: string;
  max?: number;
  className?: string;
  among?: readonly string[];
}) {
  const box = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState(max);
  const visible = displayPath(value);
  const others = useMemo(() => among.map(displayPath), [among]);
  useLayoutEffect(() => {
    const element = box.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      const probe = element.firstElementChild;
      const perChar = probe instanceof HTMLElement ? charWidth(probe) : 0;
      if (perChar > 0) setFit(Math.max(8, Math.floor(element.clientWidth / perChar)));
    };
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    measure();
    return () => observer.disconnect();
  }, []);
  return (
    <div ref={box} className="w-0 min-w-full overflow-hidden">
      <span title={visible} className={`whitespace-nowrap ${className}`}>
        {shortenAmong(visible, others, fit)}
      </span>
    </div>
  );
}

// Paths are shown in a fixed-width font: one character's advance tells how many fit.
function charWidth(element: HTMLElement): number {
  const context = document.createElement("canvas").getContext("2d");
  if (!context) return 0;
  context.font = getComputedStyle(element).font;
  return context.measureText("0").width;
}
