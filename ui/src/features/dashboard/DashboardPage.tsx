// Page slot: replaced by the page itself when it is built.
import { useTranslation } from "react-i18next";

import type { DashboardPageProps } from "../../app/pageProps";
import { NotAvailable } from "../../components/NotAvailable";

export function DashboardPage(_props: DashboardPageProps) {
  const { t } = useTranslation();
  return <NotAvailable title={t("nav.dashboard")} />;
}
