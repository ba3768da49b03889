import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { Markup } from "./Markup";

describe("Markup", () => {
  it.each([
    ["<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"],
    ["Trojan & <b>Co</b>", "Trojan & <b>Co</b>"],
    ["&amp; &lt;", "&amp; &lt;"],
    [`"quoted" 'single'`, `"quoted" 'single'`],
  ])("shows the value %j as text inside the strong element", (name, shown) => {
    const { container } = render(<Markup k="quarantine.delete_blob_msg" values={{ name }} />);
    const strong = container.querySelectorAll("strong");
    expect(strong).toHaveLength(1);
    expect(strong[0]!.textContent).toBe(shown);
    expect(container.querySelector("img, b")).toBeNull();
    expect(container.textContent).toBe(
      `The encrypted blob for ${shown} will be erased. This cannot be undone.`,
    );
  });

  it("renders code elements of texts without values", () => {
    const { container } = render(<Markup k="web_protection.uninstall_note" />);
    expect(Array.from(container.querySelectorAll("code")).map((c) => c.textContent)).toEqual([
      "/etc/hosts",
      "# === KORVANEL BEGIN ===",
      "# === KORVANEL END ===",
    ]);
  });
});
