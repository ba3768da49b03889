import { describe, expect, it } from "vitest";

import { formatSize } from "./size";

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1_023, "1023 B"],
    [1_024, "1.0 KB"],
    [1_536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [1_073_741_823, "1024.0 MB"],
    [5_368_709_120, "5.00 GB"],
  ])("%d bytes read %s", (bytes, shown) => {
    expect(formatSize(bytes)).toBe(shown);
  });
});
