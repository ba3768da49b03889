export { ScanPage } from "./ScanPage";
export { ScanProgressCard } from "./ScanProgressCard";
export { throttleLatest } from "./throttle";
