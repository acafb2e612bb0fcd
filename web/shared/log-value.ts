// How a value from outside (a service's answer, a host's error text that may quote a peer or a
// request) goes into a console line: bounded and inert, as the host's diagnostics hold them. A
// line can then neither grow with its input nor be forged by a line break or a terminal control
// inside it.
//
// Pure; the page's script thread.

/** Characters of a value kept in a line; longer values are cut. */
export const LOG_VALUE_CAP = 256;

/** The text of a value as a console would show it: an Error as "Name: message". */
function textOf(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return String(value);
  } catch {
    // An object whose conversion throws (or has none) still leaves a line.
    return Object.prototype.toString.call(value);
  }
}

/** True for the C0 controls, DEL and the C1 controls. */
function isControl(code: number): boolean {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

/**
 * `value` as it may stand in a console line:
 * - longer than `cap` characters: the first `cap` (fewer when that would split a surrogate
 *   pair), then "…" and the full length, as in "abc…(1048576 chars)";
 * - every control character (C0, DEL, C1) becomes "\uNNNN"; every other character is kept.
 */
export function logValue(value: unknown, cap = LOG_VALUE_CAP): string {
  const text = textOf(value);
  let end = Math.min(text.length, cap);
  // Do not keep half of a character written as two code units.
  if (end < text.length && end > 0) {
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end--;
  }
  let out = "";
  let from = 0;
  for (let i = 0; i < end; i++) {
    const code = text.charCodeAt(i);
    if (!isControl(code)) continue;
    out += text.slice(from, i) + "\\u" + code.toString(16).padStart(4, "0");
    from = i + 1;
  }
  out += text.slice(from, end);
  if (end < text.length) out += `…(${text.length} chars)`;
  return out;
}
