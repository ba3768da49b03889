// The product mark: a shield with a scan line, drawn inline at any size.
export function Logo({ size = 28 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" className="shrink-0">
      <defs>
        <linearGradient id="korvanel-logo" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#22d3ee" />
          <stop offset="1" stopColor="#0e7490" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="14" fill="rgb(10 14 20)" />
      <path
        d="M32 9l19 7v14c0 12-8.5 20-19 24-10.5-4-19-12-19-24V16z"
        fill="url(#korvanel-logo)"
      />
      <path d="M21 33h22" stroke="rgb(5 8 13)" strokeWidth="4" strokeLinecap="round" />
      <circle cx="32" cy="33" r="5" fill="rgb(5 8 13)" />
    </svg>
  );
}
