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
// A page that polls an address whose JSON answer repeats a large member unchanged keeps that
// member's value in a KeptMembers and passes it as `keep`: the host leaves a value the page holds
// out of the body (it knows it by its digest), and json() puts the kept value back, so that such
// an answer costs what its other members cost.
//
// Thread: the page's script thread. Errors: the host's error text (scope, time-out, body over the
// limit, network failure) as the rejection value; a URL that does not parse rejects with a
// TypeError.

import { invoke } from "./bridge";
import { isObject } from "./json-values";

export interface HttpInit {
  method?: string;
  headers?: Record<string, string> | [string, string][] | Headers;
  /** Text body, sent as it is (set a Content-Type header for JSON). */
  body?: string;
  signal?: AbortSignal;
  /** Members of the JSON answer the page keeps from answer to answer; read its body by json(). */
  keep?: KeptMembers;
}

interface Held {
  digest: string;
  value: unknown;
}

/** The body's read with `keep`: the body left and what the host found of the kept members. */
interface KeptBody {
  body: string;
  /** Each kept member the answer carried, by the digest of its value. */
  members: Record<string, string>;
  /** The members left out of `body`, their values those held. */
  reused: string[];
}

/**
 * The values of named top-level members of one address's JSON answers, held from answer to
 * answer: each answer that carries one replaces it; one that repeats it (the same bytes) gets the
 * held value, the very object, back in its place. Values are never changed in place by their
 * readers, so sharing one between answers is sound.
 */
export class KeptMembers {
  private held = new Map<string, Held>();

  constructor(readonly names: readonly string[]) {}

  /** What the host is told: {name: digest of the value held, or null}; and those values. */
  ask(): { known: Record<string, string | null>; held: Map<string, Held> } {
    const known: Record<string, string | null> = {};
    for (const n of this.names) known[n] = this.held.get(n)?.digest ?? null;
    return { known, held: new Map(this.held) };
  }

  /**
   * The answer's parsed body with the held values put back where the host left them out, the
   * values it carried kept for the next answer. `held` is what was asked with: a value dropped
   * since (clear) still completes the answer it was asked for.
   */
  complete(parsed: unknown, kept: KeptBody, held: Map<string, Held>): unknown {
    if (!isObject(parsed)) return parsed;
    for (const name of kept.reused) {
      const h = held.get(name);
      if (h === undefined || h.digest !== kept.members[name]) {
        throw new TypeError(`the answer left out "${name}", which the page does not hold`);
      }
      parsed[name] = h.value;
    }
    for (const [name, digest] of Object.entries(kept.members)) {
      if (!this.names.includes(name) || kept.reused.includes(name)) continue;
      if (Object.hasOwn(parsed, name)) this.held.set(name, { digest, value: parsed[name] });
    }
    return parsed;
  }

  /** Forgets every value held. */
  clear(): void {
    this.held = new Map();
  }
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
  /** With `keep`, beside an early body: as in KeptBody. */
  members?: Record<string, string>;
  reused?: string[];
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
  private readonly keep: KeptMembers | undefined;
  private readonly held: Map<string, Held>;
  /** With `keep`: what the host said of the kept members, once the body has come. */
  private kept: KeptBody | undefined;

  constructor(
    head: Head,
    signal: AbortSignal | undefined,
    keep?: KeptMembers,
    held: Map<string, Held> = new Map(),
  ) {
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
    this.keep = keep;
    this.held = held;
    if (keep && this.early !== undefined) {
      this.kept = { body: "", members: head.members ?? {}, reused: head.reused ?? [] };
    }
  }

  get ok(): boolean {
    return this.status >= 200 && this.status <= 299;
  }

  async arrayBuffer(): Promise<ArrayBuffer> {
    const bytes = await this.bytes();
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  }

  /** The body as the host handed it: with `keep`, the members it left out are not in it. */
  async text(): Promise<string> {
    return new TextDecoder().decode(await this.bytes());
  }

  async json<T = unknown>(): Promise<T> {
    const parsed: unknown = JSON.parse(await this.text());
    if (!this.keep || !this.kept) return parsed as T;
    return this.keep.complete(parsed, this.kept, this.held) as T;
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
    const call = invoke<string | KeptBody>("plugin:http|fetch_read_body", { rid: this.rid });
    const read = await abortable(call, this.signal, cancel);
    if (typeof read === "string") return decodeBase64(read);
    this.kept = read;
    return decodeBase64(read.body);
  }
}

/** The failure of a body read whose answer was over the host's body limit. */
export function overBodyLimit(err: unknown): boolean {
  return typeof err === "string" && err.startsWith("response body exceeds the limit of");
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
  const asked = init.keep?.ask();
  const call = invoke<Head>("plugin:http|fetch", {
    method: (init.method ?? "GET").toUpperCase(),
    url,
    headers: headerPairs(init.headers),
    body: init.body ?? null,
    send: true,
    tag,
    ...(asked ? { reuse: asked.known } : {}),
  });
  const cancel = () => {
    invoke("plugin:http|fetch_cancel", { tag }).catch(() => {});
  };
  const head = await abortable(call, signal, cancel);
  return new HttpResponse(head, signal, init.keep, asked?.held);
}
