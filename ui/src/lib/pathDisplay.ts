// Names from the system (paths, process names, command lines) as the window shows them: a
// character that would reorder, hide or break the text around it is written out as its code, so
// "evil\u202Etxt.exe" cannot read as "evilexe.txt" and a name adds no line of its own. The
// characters are the back end's (text::visible_text), so a report and a notification read the
// same as the window: the control characters (a line break among them), the line and paragraph
// separators and the bidirectional controls. Anything else, joiners inside an emoji included,
// stays as it is. Only what is shown goes through here: actions and copies keep the real name.
const HIDDEN = /[\u0000-\u001F\u007F-\u009F\u061C\u200E\u200F\u2028\u2029\u202A-\u202E\u2066-\u2069]/g;

export function displayPath(text: string): string {
  return text.replace(HIDDEN, (c) => `[U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}]`);
}
