import { act } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import i18n from "../i18n";
import { dateTimeText, localDate, localDateTime, shortDateTime } from "./time";

// 2026-12-18 15:04:05 UTC read in the machine's zone: only the form is checked.
const AT = Date.UTC(2026, 11, 18, 15, 4, 5) / 1000;

describe("dates and clocks", () => {
  afterEach(() => act(() => i18n.changeLanguage("en")));

  it.each([
    ["en", /^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{2}:\d{2}$/, /^[A-Z][a-z]{2} \d{1,2}, \d{4}$/],
    ["es", /^\d{1,2} [a-z]{3,4}\.? \d{4}, \d{2}:\d{2}$/, /^\d{1,2} [a-z]{3,4}\.? \d{4}$/],
  ])("take one form in %s on every page, whichever helper writes them", async (language, withClock, dateOnly) => {
    await act(() => i18n.changeLanguage(language));
    for (const text of [localDateTime(AT), shortDateTime(AT), dateTimeText(new Date(AT * 1000))]) expect(text).toMatch(withClock);
    expect(localDate(AT)).toMatch(dateOnly);
  });
});
