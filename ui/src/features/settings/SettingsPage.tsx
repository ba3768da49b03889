// Page slot: replaced by the page itself when it is built.
import { useTranslation } from "react-i18next";

import { NotAvailable } from "../../components/NotAvailable";

export function SettingsPage() {
  const { t } = useTranslation();
  return <NotAvailable title={t("nav.settings")} />;
}
