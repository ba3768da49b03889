// Renders a translation that holds <strong> or <code> as React elements, never through
// innerHTML. Inserted values go through <Trans>'s own value handling, which keeps markup
// characters in a value as plain text, escaped exactly once.
import { Trans } from "react-i18next";

const ELEMENTS = {
  strong: <strong className="font-semibold" />,
  code: <code className="rounded bg-zinc-800/80 px-1 py-0.5 font-mono text-[0.85em] text-zinc-400" />,
};

export function Markup({
  k,
  values = {},
}: {
  k: string;
  values?: Record<string, string | number>;
}) {
  return <Trans i18nKey={k} values={values} components={ELEMENTS} shouldUnescape={false} />;
}
