// Small readers of JSON values that came from outside (the host, the service, the phone), which
// trust no shape: each gives its kind or null for anything else, and none throws.

/** A JSON object: not null, not an array. */
export function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

/** A JSON object taken as the record it should be (its members still unchecked), or null. */
export function record<T>(v: unknown): T | null {
  return isObject(v) ? (v as T) : null;
}

/** A finite JSON number, or null (absent, null, NaN, another type). */
export function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** A JSON string, or null. */
export function text(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}
