export { ScanPage } from "./ScanPage";
export { throttleLatest } from "./throttle";
