// The front end's one way to the back end: every page imports from here, never from the channel.
export * from "./commands";
export * from "./events";
export * from "./plugins";
export type * from "./types";
export { errorText } from "./channel";
