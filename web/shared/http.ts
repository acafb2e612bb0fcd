// HTTP requests through the host ("plugin:http|…"), for the service's API. The host allows only
// the addresses of its configured scope (every redirect included) and rejects the rest with
// "url not allowed on the configured scope: <url>".
//
// fetch() resolves once the answer's head has arrived (one host call makes and sends the
// request); the body is read separately by text(), json() or arrayBuffer() (once), without a host
// call when it came whole with the head. An AbortSignal cancels the request at any point: before
// the head the fetch rejects, after it the body read rejects, both with the signal's reason (an
// "AbortError" DOMException by default).
//
// Thread: the page's script thread. Errors: the host's error text (scope, time-out, body over the
// limit, network failure) as the rejection value; a URL that does not parse rejects with a
// TypeError.

import { invoke } from "./bridge";

export interface HttpInit {
  method?: string;
  headers?: Record<string, string> | [string, string][] | Headers;
  /** Text body, sent as it is (set a Content-Type header for JSON). */
  body?: string;
  signal?: AbortSignal;
}

interface Head {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
  /** The whole body (base64) when it had come by the time the head was answered; the host has
   *  then forgotten `rid`, and the body is read without another call. */
  body?: string;
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The operation was aborted.", "AbortError");
}

function headerPairs(h: HttpInit["headers"]): [string, string][] {
  if (!h) return [];
  if (Array.isArray(h)) return h.map(([k, v]) => [String(k), String(v)]);
  if (typeof Headers !== "undefined" && h instanceof Headers) return [...h.entries()];
  return Object.entries(h as Record<string, string>).map(([k, v]) => [k, String(v)]);
}

function decodeBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** Runs `call`; if `signal` aborts first, runs `cancel` and rejects with the abort reason. */
function abortable<T>(
  call: Promise<T>,
  signal: AbortSignal | undefined,
  cancel: () => void,
): Promise<T> {
  if (!signal) return call;
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => {
      cancel();
      reject(abortReason(signal));
    };
    signal.addEventListener("abort", onAbort, { once: true });
    call.then(
      (v) => {
        signal.removeEventListener("abort", onAbort);
        if (signal.aborted) return;
        resolve(v);
      },
      (e) => {
        signal.removeEventListener("abort", onAbort);
        if (signal.aborted) return;
        reject(e);
      },
    );
  });
}

export class HttpResponse {
  readonly status: number;
  readonly statusText: string;
  readonly headers: Headers;
  /** The final address, after redirects. */
  readonly url: string;
  private readonly rid: number;
  private readonly signal: AbortSignal | undefined;
  /** The body that came with the head, until it is read. */
  private early: string | undefined;
  private bodyUsed = false;

  constructor(head: Head, signal: AbortSignal | undefined) {
    this.status = head.status;
    this.statusText = head.statusText;
    this.headers = new Headers();
    for (const [k, v] of head.headers) {
      try {
        this.headers.append(k, v);
      } catch {
        // A header the page's Headers refuses is left out; the body is unaffected.
      }
    }
    this.url = head.url;
    this.rid = head.rid;
    this.signal = signal;
    this.early = typeof head.body === "string" ? head.body : undefined;
  }

  get ok(): boolean {
    return this.status >= 200 && this.status <= 299;
  }

  async arrayBuffer(): Promise<ArrayBuffer> {
    const bytes = await this.bytes();
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  }

  async text(): Promise<string> {
    return new TextDecoder().decode(await this.bytes());
  }

  async json<T = unknown>(): Promise<T> {
    return JSON.parse(await this.text()) as T;
  }

  /** Drops the body without reading it. */
  async cancelBody(): Promise<void> {
    if (this.bodyUsed) return;
    this.bodyUsed = true;
    if (this.early !== undefined) {
      this.early = undefined;
      return;
    }
    await invoke("plugin:http|fetch_cancel_body", { rid: this.rid });
  }

  private async bytes(): Promise<Uint8Array> {
    if (this.bodyUsed) throw new TypeError("Body has already been consumed.");
    this.bodyUsed = true;
    const early = this.early;
    if (early !== undefined) {
      this.early = undefined;
      if (this.signal?.aborted) throw abortReason(this.signal);
      return decodeBase64(early);
    }
    const cancel = () => {
      invoke("plugin:http|fetch_cancel_body", { rid: this.rid }).catch(() => {});
    };
    if (this.signal?.aborted) {
      cancel();
      throw abortReason(this.signal);
    }
    const call = invoke<string>("plugin:http|fetch_read_body", { rid: this.rid });
    return decodeBase64(await abortable(call, this.signal, cancel));
  }
}

/** The page's own numbers for its requests, which name one to the host before its id is known. */
let nextTag = 1;

/** Sends a request through the host; resolves with the response once its head has arrived. One
 *  host call makes and sends it; an abort before its answer cancels it by its tag. */
export async function fetch(input: string | URL, init: HttpInit = {}): Promise<HttpResponse> {
  const url = new URL(String(input)).href;
  const signal = init.signal;
  if (signal?.aborted) throw abortReason(signal);
  const tag = nextTag++;
  const call = invoke<Head>("plugin:http|fetch", {
    method: (init.method ?? "GET").toUpperCase(),
    url,
    headers: headerPairs(init.headers),
    body: init.body ?? null,
    send: true,
    tag,
  });
  const cancel = () => {
    invoke("plugin:http|fetch_cancel", { tag }).catch(() => {});
  };
  const head = await abortable(call, signal, cancel);
  return new HttpResponse(head, signal);
}
