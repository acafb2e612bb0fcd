import { describe, expect, it } from "vitest";
import { numberText } from "./number-text";

describe("number text", () => {
  it("writes every number as String does, also across a full memo", () => {
    const values = [0, -0, 1.5, 1 / 3, -2.25e-7, 1e21, Number.NaN];
    for (let round = 0; round < 3; round++) {
      for (const v of values) expect(numberText(v)).toBe(String(v));
      // more distinct numbers than the memo holds, so it is dropped and refilled in between
      for (let i = 0; i < 70_000; i++) numberText(i + 0.5 + round);
    }
    expect(numberText(12345.5)).toBe("12345.5");
  });
});
