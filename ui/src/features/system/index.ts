export { SystemScanPage } from "./SystemScanPage";
