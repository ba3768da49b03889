// Whether another program holds an address of the browser extension's local API, as its start
// tells it ("failed to bind 127.0.0.1:21420: Address already in use (os error 98)"): the extension
// would then talk to that program, not to Korvanel.
const HELD = /in use|\(os error 98\)/i;

// The address another program holds; null for any other problem, or none.
export function apiHeldAddress(problem: string | null | undefined): string | null {
  const bound = /failed to bind (\S+): (.*)/.exec(problem ?? "");
  return bound && HELD.test(bound[2] ?? "") ? (bound[1] ?? null) : null;
}
