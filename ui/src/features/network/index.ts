export { WebProtectionPage } from "./WebProtectionPage";
