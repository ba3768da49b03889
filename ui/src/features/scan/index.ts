export { ScanPage } from "./ScanPage";
