// The few parts of node that vite.config.ts uses when the build reads the program's version; the
// front end itself runs in the web view and sees none of them.
declare module "node:fs" {
  export function readFileSync(path: string, encoding: "utf8"): string;
}
declare const process: { env: Record<string, string | undefined> };
