// Wording that is not true on a Linux desktop: a path with a drive letter or a percent variable,
// the elevation and mouse wording of another desktop, that desktop's folder and task identifiers
// shown raw, and its name or its bundled scanner's.
const NOT_TRUE_HERE = [
  /\b[A-Za-z]:\\/,
  /%[A-Za-z_]+%/,
  /administra(tor|dor)|run as admin/i,
  /right-click/i,
  /AppData|StartupFolder/,
  /\bwin(dows|32|64)\b/i,
  /defender/i,
];

// The first pattern `text` matches, or null when all of it is true here.
export function wordingNotTrueHere(text: string): RegExp | null {
  return NOT_TRUE_HERE.find((pattern) => pattern.test(text)) ?? null;
}
