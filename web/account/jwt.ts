// The expiry of an access token, read from the "exp" claim of its JWT payload. The signature is
// not checked: the page only decides when to renew, the service decides what a token is worth.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const SEXTETS = new Map([...ALPHABET].map((c, i) => [c, i]));

/**
 * Decodes base64url text (the URL-safe alphabet, "-" and "_"), with or without its trailing "="
 * padding. Strict, unlike atob: white space, "+", "/", any other character, a length that leaves a
 * single character over, or padding that does not complete the last group of four give null.
 */
export function decodeBase64Url(text: string): Uint8Array | null {
  let end = text.length;
  while (end > 0 && text[end - 1] === "=") end--;
  const padding = text.length - end;
  if (end % 4 === 1) return null;
  if (padding > 0 && (end % 4 === 0 || (end + padding) % 4 !== 0)) return null;

  const out = new Uint8Array(Math.floor((end * 3) / 4));
  let bits = 0;
  let held = 0;
  let n = 0;
  for (let i = 0; i < end; i++) {
    const v = SEXTETS.get(text[i]);
    if (v === undefined) return null;
    bits = ((bits << 6) | v) & 0xfff;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[n++] = (bits >> held) & 0xff;
    }
  }
  return out;
}

/** The token's "exp" in milliseconds since the epoch, or null when the token has none readable. */
export function accessTokenExpiryMs(token: string): number | null {
  const payload = token.split(".")[1];
  if (payload === undefined) return null;
  const bytes = decodeBase64Url(payload);
  if (bytes === null) return null;
  let claims: unknown;
  try {
    claims = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
  } catch {
    return null;
  }
  if (typeof claims !== "object" || claims === null || Array.isArray(claims)) return null;
  const exp = (claims as Record<string, unknown>).exp;
  return typeof exp === "number" && Number.isFinite(exp) ? exp * 1000 : null;
}
