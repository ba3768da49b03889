// Page slot: replaced by the page itself when it is built.
import { useTranslation } from "react-i18next";

import type { ScanPageProps } from "../../app/pageProps";
import { NotAvailable } from "../../components/NotAvailable";

export function ScanPage(_props: ScanPageProps) {
  const { t } = useTranslation();
  return <NotAvailable title={t("nav.scan")} />;
}
