export { InvestigatorPage } from "./InvestigatorPage";
