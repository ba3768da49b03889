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
import { DashboardPage } from "../features/dashboard";
import type { DashboardPageProps, PageId, ScanPageProps } from "../lib/pageProps";
import { lazyPage } from "./lazyPage";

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

// The dashboard comes with the first script; every other page is fetched when first opened (the
// scan page takes the frame's scan state as its props).
const scan = lazyPage<ScanPageProps>(() => import("../features/scan").then((m) => m.ScanPage));
const about = lazyPage(() => import("../features/about").then((m) => m.AboutPage));
const alerts = lazyPage(() => import("../features/alerts").then((m) => m.AlertsPage));
const exclusions = lazyPage(() => import("../features/exclusions").then((m) => m.ExclusionsPage));
const investigator = lazyPage(() => import("../features/investigator").then((m) => m.InvestigatorPage));
const quarantine = lazyPage(() => import("../features/quarantine").then((m) => m.QuarantinePage));
const schedule = lazyPage(() => import("../features/schedule").then((m) => m.SchedulePage));
const settings = lazyPage(() => import("../features/settings").then((m) => m.SettingsPage));
const system = lazyPage(() => import("../features/system").then((m) => m.SystemScanPage));
const network = lazyPage(() => import("../features/network").then((m) => m.WebProtectionPage));
const LAZY = [scan, about, alerts, exclusions, investigator, quarantine, schedule, settings, system, network];

// Fetches every deferred page now (tests, so each page renders in the same tick it is opened).
export function preloadPages(): Promise<void> {
  return Promise.all(LAZY.map((p) => p.preload())).then(() => undefined);
}

export const PAGES: readonly PageEntry[] = [
  { id: "dashboard", label: "nav.dashboard", icon: <HomeIcon />, render: (c) => <DashboardPage {...c.dashboard} /> },
  { id: "scan", label: "nav.scan", icon: <SearchIcon />, render: (c) => <scan.Page {...c.scan} /> },
  { id: "investigator", label: "nav.investigator", icon: <MicroscopeIcon />, render: () => <investigator.Page /> },
  { id: "system", label: "nav.system_scan", icon: <CpuIcon />, render: () => <system.Page /> },
  { id: "quarantine", label: "nav.quarantine", icon: <PackageIcon />, render: () => <quarantine.Page /> },
  { id: "alerts", label: "nav.alerts", icon: <BellIcon />, render: () => <alerts.Page /> },
  { id: "network", label: "nav.web_protection", icon: <GlobeIcon />, render: () => <network.Page /> },
  { id: "exclusions", label: "nav.exclusions", icon: <FilterIcon />, render: () => <exclusions.Page /> },
  { id: "settings", label: "nav.settings", icon: <GearIcon />, render: () => <settings.Page /> },
  { id: "schedule", label: "nav.schedule", icon: <CalendarIcon />, render: () => <schedule.Page /> },
  { id: "about", label: "nav.about", icon: <InfoIcon />, render: () => <about.Page /> },
];

export function pageEntry(id: PageId): PageEntry {
  return PAGES.find((p) => p.id === id) ?? PAGES[0]!;
}
