// What the build writes into the window's script: the program's version, as the native build
// names it, and the moment the front end was built. Read by vite.config.ts when it builds or
// tests; nothing in the page imports this.

// The version in the CMake project line ("project(korvanel VERSION 0.1.3 ..."), or null.
export function cmakeProjectVersion(cmakeLists: string): string | null {
  const match = /^\s*project\s*\(\s*korvanel\s+VERSION\s+([0-9][0-9A-Za-z.+-]*)/im.exec(cmakeLists);
  return match?.[1] ?? null;
}

// The version the native build passes (KORVANEL_VERSION), else the CMake project's; the build
// time is SOURCE_DATE_EPOCH's where a reproducible build sets it, else `now`.
export function buildDefines(
  env: Record<string, string | undefined>,
  cmakeLists: string,
  now: Date,
): { version: string; stamp: string } {
  const version = env.KORVANEL_VERSION?.trim() || cmakeProjectVersion(cmakeLists);
  if (!version) throw new Error("the program's version is not known: no KORVANEL_VERSION and no project version in CMakeLists.txt");
  const epoch = env.SOURCE_DATE_EPOCH?.trim();
  const seconds = epoch && /^\d+$/.test(epoch) ? Number(epoch) : null;
  const stamp = (seconds !== null ? new Date(seconds * 1000) : now).toISOString();
  return { version, stamp };
}
