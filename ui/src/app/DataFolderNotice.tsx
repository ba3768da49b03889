// Told while the data folder is on a read-only file system: the window still shows what it holds,
// and each change fails with its own error, so the cause is said once, above every page.
import { useTranslation } from "react-i18next";

import { dataFolderNotice } from "../api";
import { PathText } from "../components/PathText";
import { useNoticedPath } from "./useNoticedPath";

export function DataFolderNotice() {
  const { t } = useTranslation();
  const [folder] = useNoticedPath(dataFolderNotice, "read_only_folder");

  if (!folder) return null;
  return (
    <div
      role="status"
      className="rounded-lg border border-amber-500/30 bg-amber-500/10 px-3.5 py-2.5 text-sm break-all text-amber-200"
    >
      {t("data_folder.read_only")} <PathText value={folder} max={200} wrap className="font-mono" />
    </div>
  );
}
