// Paths, process names and command lines come from the system: they are shown as text only, and
// a long one keeps its start and its end (the folder it sits in and the file name, which tell
// the user most) with the whole value in the tooltip.
import { useLayoutEffect, useRef, useState } from "react";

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

// A path cut to the room its box has: as many characters as fit the box's width in the text's own
// font, kept up to date as the window is resized. Without layout (tests) it keeps `max`.
export function FittedPathText({ value, max = 48, className = "" }: { value: string; max?: number; className?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState(max);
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
      <PathText value={value} max={fit} className={className} />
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
