import { useId } from "react";

export interface SwitchProps {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: string;
  disabled?: boolean;
}

// A 44 x 24 track; its pressed state is what assistive technology reads. The track, on or off, reads
// at 3:1 on a white panel in the light theme, and the white knob at 3:1 on it.
export function Switch({ checked, onChange, label, disabled = false, describedBy }: SwitchProps & { describedBy?: string }) {
  return (
    <button
      type="button"
      aria-pressed={checked}
      aria-label={label}
      aria-describedby={describedBy}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-cyan-500 disabled:cursor-not-allowed disabled:opacity-50 ${
        checked ? "bg-switch-on" : "bg-switch-off"
      }`}
    >
      <span
        aria-hidden="true"
        className={`inline-block h-5 w-5 rounded-full bg-white shadow transition-transform ${
          checked ? "translate-x-[22px]" : "translate-x-0.5"
        }`}
      />
    </button>
  );
}

export interface SwitchRowProps extends SwitchProps {
  subtitle?: string;
}

export function SwitchRow({ label, subtitle, ...rest }: SwitchRowProps) {
  const id = useId();
  return (
    <div className="flex items-center justify-between gap-4 py-3">
      <div className="min-w-0">
        <div className="text-sm font-medium text-zinc-100">{label}</div>
        {subtitle && (
          <div id={id} className="mt-0.5 text-xs text-zinc-500">
            {subtitle}
          </div>
        )}
      </div>
      <Switch label={label} {...rest} {...(subtitle ? { describedBy: id } : {})} />
    </div>
  );
}
