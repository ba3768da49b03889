// What this build of the window is: shown on the about page and in the settings' about box.
import { dateTimeText } from "./time";

export const APP_VERSION = "0.1.3";
// Fixed when the build is made, as ISO 8601 UTC.
export const BUILD_STAMP = "2026-05-15T02:46:53.843Z";
export const MODEL_LABEL = "heuristic-v2";
export const SOURCE_URL = "https://github.com/korvanel/korvanel";

// The stamp in the local date and clock, or the stamp itself when it is not a readable date.
export function localBuildDate(stamp: string = BUILD_STAMP): string {
  const when = new Date(stamp);
  return Number.isNaN(when.getTime()) ? stamp : dateTimeText(when);
}
