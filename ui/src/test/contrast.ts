// WCAG contrast of the light theme's colours, computed from the theme's own tokens, and of an
// element's text on its fill as its classes name them.
const styles = Object.values(import.meta.glob<string>("../styles.css", { query: "?raw", import: "default", eager: true }))[0] ?? "";

export type Rgb = [number, number, number];

export const WHITE: Rgb = [1, 1, 1];

export function lightToken(name: string): string {
  const block = /:root:not\(\.dark\)\s*\{([^}]*)\}/.exec(styles)?.[1] ?? "";
  const value = new RegExp(`--color-${name}:\\s*([^;]+);`).exec(block)?.[1];
  if (!value) throw new Error(`no light value for ${name}`);
  return value.trim();
}

// oklch(L% C H) to linear sRGB, by the OKLab matrices.
export function oklchToLinear(text: string): Rgb {
  const m = /oklch\(([\d.]+)%\s+([\d.]+)\s+([\d.]+|none)\)/.exec(text);
  if (!m) throw new Error(`not an oklch colour: ${text}`);
  const l = Number(m[1]) / 100;
  const c = Number(m[2]);
  const h = m[3] === "none" ? 0 : (Number(m[3]) * Math.PI) / 180;
  const a = c * Math.cos(h);
  const b = c * Math.sin(h);
  const l_ = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m_ = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s_ = (l - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return [
    clamp(4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_),
    clamp(-1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_),
    clamp(-0.0041960863 * l_ - 0.7034186147 * m_ + 1.707614701 * s_),
  ];
}

// Stock Tailwind 500s, which the light theme leaves as they are.
export const STOCK: Record<string, string> = {
  "orange-500": "oklch(70.5% 0.213 47.604)",
  "red-500": "oklch(63.7% 0.237 25.331)",
  "amber-500": "oklch(76.9% 0.188 70.08)",
};

const toSrgb = (v: number) => (v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055);
const toLinear = (v: number) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);

// `top` at `alpha` over `under`, blended in sRGB as the browser does.
export function over(top: Rgb, alpha: number, under: Rgb): Rgb {
  return top.map((t, i) => toLinear(alpha * toSrgb(t) + (1 - alpha) * toSrgb(under[i]!))) as Rgb;
}

const luminance = ([r, g, b]: Rgb) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
export function contrast(x: Rgb, y: Rgb): number {
  const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
  return (hi! + 0.05) / (lo! + 0.05);
}

function colour(name: string): Rgb {
  if (name === "white") return WHITE;
  const value = STOCK[name] ?? lightToken(name);
  const rgb = /rgb\((\d+) (\d+) (\d+)\)/.exec(value);
  if (rgb) return [1, 2, 3].map((i) => toLinear(Number(rgb[i]) / 255)) as Rgb;
  return oklchToLinear(value);
}

// The light page behind everything, and the panels' white.
export const PAGE: Rgb = colour("vrell-950");

// The contrast of an element's text on its own fill over `under`, from the colour classes it
// carries (`text-red-300`, `bg-amber-500/10`, `text-white`), in the light theme.
export function lightContrastOf(element: Element, under: Rgb = PAGE): number {
  const classes = element.getAttribute("class")?.split(/\s+/) ?? [];
  const text = classes.map((c) => /^text-((?:[a-z]+-\d+)|white)$/.exec(c)?.[1]).find(Boolean);
  if (!text) throw new Error(`no text colour in "${classes.join(" ")}"`);
  let back = under;
  for (const c of classes) {
    const m = /^bg-((?:[a-z]+-\d+)|white)(?:\/(\d+))?$/.exec(c);
    if (m) back = over(colour(m[1]!), m[2] ? Number(m[2]) / 100 : 1, under);
  }
  return contrast(colour(text), back);
}
