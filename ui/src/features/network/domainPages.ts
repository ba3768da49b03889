// Search and paging over the loaded sample of blocked host names.
export const SAMPLE_LIMIT = 1000;
export const PAGE_SIZE = 50;

export interface DomainPage {
  matching: number;
  pageCount: number;
  // Zero-based, already clamped to the last page.
  page: number;
  names: string[];
}

export function domainPage(sample: string[], search: string, pageIndex: number): DomainPage {
  const needle = search.trim().toLowerCase();
  const matches = needle ? sample.filter((name) => name.includes(needle)) : sample;
  const pageCount = Math.max(1, Math.ceil(matches.length / PAGE_SIZE));
  const page = Math.max(0, Math.min(pageIndex, pageCount - 1));
  return {
    matching: matches.length,
    pageCount,
    page,
    names: matches.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE),
  };
}
