export { OnboardingWizard } from "./OnboardingWizard";
