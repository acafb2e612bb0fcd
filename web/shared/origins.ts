// The service's origins: the API origin, to which every API path is appended, and the web origin
// of its sign-in page. Both are written without a trailing "/".
//
// The host names them in the bridge object it injects (a test build points them at the local
// service); a page without the host (a plain browser, a unit test) uses the release values, which
// equal the host's compiled-in ones.

export const RELEASE_API_ORIGIN = "https://api.velmor.app";
export const RELEASE_WEB_ORIGIN = "https://velmor.app";

function hostOrigins(): { api: string; web: string } | undefined {
  return typeof window === "undefined" ? undefined : window.__HOST_IPC__?.origins;
}

export function apiOrigin(): string {
  return hostOrigins()?.api ?? RELEASE_API_ORIGIN;
}

export function webOrigin(): string {
  return hostOrigins()?.web ?? RELEASE_WEB_ORIGIN;
}
