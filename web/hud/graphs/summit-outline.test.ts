import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { SUMMIT_PATH } from "./summit-outline";

describe("summit outline", () => {
  it("is the logo's emblem, drawn at the logo's origin", () => {
    const svg = readFileSync(new URL("../../assets/velmor-logo.svg", import.meta.url), "utf8");
    expect(svg).toMatch(/^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="0 0 1115 156">/);
    expect(svg).toContain(`<path fill="#fff" d="${SUMMIT_PATH}"/>`);
    // every shape is filled white; the root has no fill of its own
    expect(svg.match(/<path /g)?.length).toBe(svg.match(/<path fill="#fff" /g)?.length);
  });
});
