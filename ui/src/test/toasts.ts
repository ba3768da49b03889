import { toast, type Toast } from "../components/toast";

// The toasts on screen right now.
export function shownToasts(): Toast[] {
  let list: Toast[] = [];
  toast.subscribe((current) => (list = current))();
  return list;
}
