export { ScanPage } from "./ScanPage";
export { ScanProgressCard } from "./ScanProgressCard";
