// Small readers of JSON values that came from outside (the host, the service, the phone), which
// trust no shape.

/** A JSON object: not null, not an array. */
export function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}
