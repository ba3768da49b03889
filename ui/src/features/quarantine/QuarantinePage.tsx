// Page slot: replaced by the page itself when it is built.
import { useTranslation } from "react-i18next";

import { NotAvailable } from "../../components/NotAvailable";

export function QuarantinePage() {
  const { t } = useTranslation();
  return <NotAvailable title={t("nav.quarantine")} />;
}
