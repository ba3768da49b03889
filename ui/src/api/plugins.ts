// The window shell's own plug-in commands the front end uses: file dialogs, the opener, the
// updater and the application's version.
import { invoke } from "./channel";
import type { AvailableUpdate, FileFilter } from "./types";

export interface OpenOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

// The chosen path, or null when cancelled. Anything but one path (a list, for instance) counts
// as no choice.
export async function openDialog(options: OpenOptions): Promise<string | null> {
  const answer = await invoke<unknown>("plugin:dialog|open", { options });
  return typeof answer === "string" ? answer : null;
}

export interface SaveOptions {
  defaultPath?: string;
  filters?: FileFilter[];
  title?: string;
}

export async function saveDialog(options: SaveOptions): Promise<string | null> {
  const answer = await invoke<unknown>("plugin:dialog|save", { options });
  return typeof answer === "string" ? answer : null;
}

export interface MessageOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okButtonLabel?: string;
}

export function messageDialog(message: string, options: MessageOptions = {}): Promise<string> {
  return invoke<string>("plugin:dialog|message", { message, ...options });
}

// A yes/no question answered in the webview's own native box.
export function confirmBox(message: string): boolean {
  try {
    return window.confirm(message);
  } catch {
    return false;
  }
}

export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });
export const revealItemInDir = (path: string) =>
  invoke<null>("plugin:opener|reveal_item_in_dir", { path });

// null when the running version is the newest.
export const checkForUpdate = () => invoke<AvailableUpdate | null>("plugin:updater|check");

export const appVersion = () => invoke<string>("plugin:app|version");
