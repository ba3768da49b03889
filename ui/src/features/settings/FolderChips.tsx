// Folder list as chips: "×" removes one, the dashed chip adds one through the folder dialog.
import { useTranslation } from "react-i18next";

import { openDialog } from "../../api";
import { PathText } from "../../components/PathText";
import { displayPath } from "../../lib/pathDisplay";

// Fewer characters than a chip's width holds in its font, wide letters included, so the cut is
// always ours, in the middle, and never the box's at the end.
const CHIP_CHARS = 34;

export function FolderChips({ folders, onChange }: { folders: string[]; onChange: (next: string[]) => void }) {
  const { t } = useTranslation();
  const add = async () => {
    let chosen: string | null;
    try {
      chosen = await openDialog({ directory: true, multiple: false });
    } catch {
      return;
    }
    // Exact comparison: the back end keeps the paths as typed.
    if (chosen && !folders.includes(chosen)) onChange([...folders, chosen]);
  };
  return (
    <div className="mt-2 flex flex-wrap gap-2">
      {folders.map((folder) => (
        <span
          key={folder}
          className="inline-flex items-center gap-1.5 rounded-full border border-zinc-700 bg-vrell-800/60 py-1 pr-1.5 pl-3 text-xs text-zinc-200"
        >
          {/* Cut in the middle: the end names the folder, which is what tells the chips apart. */}
          <PathText value={folder} max={CHIP_CHARS} className="max-w-[16rem] truncate" />
          <button
            type="button"
            aria-label={t("realtime_settings.remove_folder_aria", { path: displayPath(folder) })}
            onClick={() => onChange(folders.filter((f) => f !== folder))}
            className="rounded-full px-1 text-zinc-400 hover:text-red-300"
          >
            ×
          </button>
        </span>
      ))}
      <button
        type="button"
        onClick={() => void add()}
        className="rounded-full border border-dashed border-zinc-600 px-3 py-1 text-xs text-zinc-400 hover:border-cyan-500 hover:text-cyan-300"
      >
        {t("realtime_settings.add_folder")}
      </button>
    </div>
  );
}
