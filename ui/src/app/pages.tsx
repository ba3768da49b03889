// The eleven pages in sidebar order, with their labels and the slot each page fills.
import type { ReactNode } from "react";

import {
  BellIcon,
  CalendarIcon,
  CpuIcon,
  FilterIcon,
  GearIcon,
  GlobeIcon,
  HomeIcon,
  InfoIcon,
  MicroscopeIcon,
  PackageIcon,
  SearchIcon,
} from "../components/icons";
import { AboutPage } from "../features/about";
import { AlertsPage } from "../features/alerts";
import { DashboardPage } from "../features/dashboard";
import { ExclusionsPage } from "../features/exclusions";
import { InvestigatorPage } from "../features/investigator";
import { QuarantinePage } from "../features/quarantine";
import { ScanPage } from "../features/scan";
import { SchedulePage } from "../features/schedule";
import { SettingsPage } from "../features/settings";
import { SystemScanPage } from "../features/system";
import { WebProtectionPage } from "../features/network";
import type { DashboardPageProps, PageId, ScanPageProps } from "./pageProps";

export type { PageId };

export interface PageContext {
  dashboard: DashboardPageProps;
  scan: ScanPageProps;
}

export interface PageEntry {
  id: PageId;
  // Translation key of the sidebar label.
  label: string;
  icon: ReactNode;
  render: (context: PageContext) => ReactNode;
}

export const PAGES: readonly PageEntry[] = [
  { id: "dashboard", label: "nav.dashboard", icon: <HomeIcon />, render: (c) => <DashboardPage {...c.dashboard} /> },
  { id: "scan", label: "nav.scan", icon: <SearchIcon />, render: (c) => <ScanPage {...c.scan} /> },
  { id: "investigator", label: "nav.investigator", icon: <MicroscopeIcon />, render: () => <InvestigatorPage /> },
  { id: "system", label: "nav.system_scan", icon: <CpuIcon />, render: () => <SystemScanPage /> },
  { id: "quarantine", label: "nav.quarantine", icon: <PackageIcon />, render: () => <QuarantinePage /> },
  { id: "alerts", label: "nav.alerts", icon: <BellIcon />, render: () => <AlertsPage /> },
  { id: "network", label: "nav.web_protection", icon: <GlobeIcon />, render: () => <WebProtectionPage /> },
  { id: "exclusions", label: "nav.exclusions", icon: <FilterIcon />, render: () => <ExclusionsPage /> },
  { id: "settings", label: "nav.settings", icon: <GearIcon />, render: () => <SettingsPage /> },
  { id: "schedule", label: "nav.schedule", icon: <CalendarIcon />, render: () => <SchedulePage /> },
  { id: "about", label: "nav.about", icon: <InfoIcon />, render: () => <AboutPage /> },
];

export function pageEntry(id: PageId): PageEntry {
  return PAGES.find((p) => p.id === id) ?? PAGES[0]!;
}
