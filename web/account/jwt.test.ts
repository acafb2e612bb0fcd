import { describe, expect, it } from "vitest";
import { accessTokenExpiryMs, decodeBase64Url } from "./jwt";

const text = (bytes: Uint8Array | null) =>
  bytes === null ? null : new TextDecoder().decode(bytes);

describe("base64url decoding", () => {
  it.each([
    ["eyJleHAiOjF9", '{"exp":1}'],
    ["YQ", "a"],
    ["YQ==", "a"],
    ["YWI", "ab"],
    ["YWI=", "ab"],
    ["", ""],
  ])("%j decodes to %j", (input, out) => {
    expect(text(decodeBase64Url(input))).toBe(out);
  });

  it("reads the URL-safe alphabet", () => {
    expect([...decodeBase64Url("-_-_")!]).toEqual([0xfb, 0xff, 0xbf]);
  });

  it.each([
    ["a space inside", "eyJl eHAiOjF9"],
    ["a line break inside", "eyJleHAi\nOjF9"],
    ["a trailing space", "YQ== "],
    ["the standard alphabet's +", "+/+/"],
    ["a character outside the alphabet", "YQ.="],
    ["one character left over", "YWJjZ"],
    ["too much padding", "YQ==="],
    ["padding after a whole group", "YWJj="],
    ["padding that does not complete the group", "YWI=="],
    ["padding inside", "YQ==YQ"],
  ])("refuses %s", (_, input) => {
    expect(decodeBase64Url(input)).toBeNull();
  });
});

const b64url = (json: string) =>
  btoa(json).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

describe("access token expiry", () => {
  it.each([
    ["a whole exp", `h.${b64url('{"exp":1700000000}')}.s`, 1_700_000_000_000],
    ["an exp with a fraction", `h.${b64url('{"exp":1700000000.5}')}.s`, 1_700_000_000_500],
    ["a padded payload", `h.${btoa('{"exp":2}')}.s`, 2000],
    ["only two pieces", `h.${b64url('{"exp":3}')}`, 3000],
    ["no dot", "eyJleHAiOjF9", null],
    ["a payload that does not decode", "h.eyJ leHAiOjF9.s", null],
    ["a payload that is not JSON", `h.${b64url("exp=1")}.s`, null],
    ["a payload that is not UTF-8", `h.${b64url('{"exp":1,"x":"\xff"}')}.s`, null],
    ["a JSON array", `h.${b64url("[1]")}.s`, null],
    ["no exp", `h.${b64url('{"sub":"r"}')}.s`, null],
    ["an exp given as text", `h.${b64url('{"exp":"1700000000"}')}.s`, null],
    ["an empty payload", "h..s", null],
  ])("%s", (_, token, expiry) => {
    expect(accessTokenExpiryMs(token)).toBe(expiry);
  });
});
