export { ExclusionsPage } from "./ExclusionsPage";
