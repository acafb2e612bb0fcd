import { expect, it } from "vitest";
import { logValue } from "./log-value";

const unprintable = {
  toString() {
    throw new Error("no text");
  },
};

it.each<[string, unknown, string]>([
  ["a plain text stays", "phone at 10.0.0.7:8765", "phone at 10.0.0.7:8765"],
  ["line breaks and tabs", "a\nb\r\tc", "a\\u000ab\\u000d\\u0009c"],
  [
    "terminal controls, DEL and C1",
    "\u001b[2J\u0007\u007f\u0085\u009b",
    "\\u001b[2J\\u0007\\u007f\\u0085\\u009b",
  ],
  ["other characters stay", "é ✓ 😀 \u00a0", "é ✓ 😀 \u00a0"],
  ["an error as its name and message", new TypeError("bad\nline"), "TypeError: bad\\u000aline"],
  ["a number", 503, "503"],
  ["a value whose text throws", unprintable, "[object Object]"],
  ["a long value, cut with its length", "x".repeat(300), `${"x".repeat(256)}…(300 chars)`],
  ["a cut that would split a character", `${"x".repeat(255)}😀y`, `${"x".repeat(255)}…(258 chars)`],
  [
    "the bound counts what came, not its escapes",
    "\n".repeat(1000),
    `${"\\u000a".repeat(256)}…(1000 chars)`,
  ],
])("%s", (_what, value, shown) => {
  expect(logValue(value)).toBe(shown);
});
