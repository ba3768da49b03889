// What this build of the window is: shown on the about page and in the settings' about box.
import { dateTimeText } from "./time";

// Both written in by the build (vite.config.ts): the program's version, and when the front end was
// built, as ISO 8601 UTC.
export const APP_VERSION: string = __KORVANEL_VERSION__;
export const BUILD_STAMP: string = __KORVANEL_BUILD_STAMP__;
export const MODEL_LABEL = "heuristic-v2";
export const SOURCE_URL = "https://github.com/korvanel/korvanel";

// The stamp in the local date and clock, or the stamp itself when it is not a readable date.
export function localBuildDate(stamp: string = BUILD_STAMP): string {
  const when = new Date(stamp);
  return Number.isNaN(when.getTime()) ? stamp : dateTimeText(when);
}
