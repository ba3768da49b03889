// Names from the system (paths, process names, command lines) as the window shows them: a
// character that would reorder, hide or break the text around it is written out as its code, so
// "evil\u202Etxt.exe" cannot read as "evilexe.txt" and a name adds no line of its own. These are
// the back end's (text::visible_text): the control characters (a line break among them), the line
// and paragraph separators and the bidirectional controls; and, here, the characters that take no
// room (zero-width space and non-joiner, word joiner, the invisible operators, the byte-order
// mark), which would let two names that differ read the same. A zero-width joiner is written out
// too, unless it joins two pictographs as in an emoji sequence. Only what is shown goes through
// here: actions and copies keep the real name.
const HIDDEN = /[\u0000-\u001F\u007F-\u009F\u061C\u200B-\u200F\u2028\u2029\u202A-\u202E\u2060-\u2064\u2066-\u2069\uFEFF]/g;
const PICTOGRAPH = /[\p{Extended_Pictographic}\u{1F3FB}-\u{1F3FF}\uFE0F]/u;

const code = (c: string) => `[U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}]`;

export function displayPath(text: string): string {
  return text.replace(HIDDEN, (c, at: number) => {
    if (c === "\u200D" && PICTOGRAPH.test(Array.from(text.slice(Math.max(0, at - 2), at)).at(-1) ?? "") && PICTOGRAPH.test(String.fromCodePoint(text.codePointAt(at + 1) ?? 0))) {
      return c;
    }
    return code(c);
  });
}

// How many rows above and below a row its path is kept apart from.
export const NEIGHBOURS = 4;

// The items of the rows around `index` (itself left out): at most 2 × `span`, however long the
// list, so fitting every row of a page costs the same for each row.
export function neighbourPaths<T>(paths: readonly T[], index: number, span: number = NEIGHBOURS): T[] {
  return [...paths.slice(Math.max(0, index - span), index), ...paths.slice(index + 1, index + 1 + span)];
}
