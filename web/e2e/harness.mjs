// Browser-test harness: the built pages (web/dist) in a real Chromium, with the scripted fake
// bridge in place of the host.
//
//   import { startHarness } from "./harness.mjs";
//   const h = await startHarness();           // bundles the fake bridge, serves dist, launches Chromium
//   const page = await h.open("/hud", {       // fresh browser context per page
//     label: "hud",                           // window label; default "hud" for "/hud", else "settings"
//     viewport: { width, height },            // default: settings 440 x 560, hud 1280 x 720
//     reducedMotion: "reduce",                // optional, as Playwright's emulateMedia
//     setup: (fake, arg) => { fake.commands["plugin:store|get"] = () => null; },
//     arg: { any: "JSON" },                   // handed to setup
//   });
//   // setup runs in the page, before any page script, with the fake bridge controller
//   // (shared/bridge.fake.ts); it may not use variables of the test: pass them in `arg`.
//   // In the page the controller is window.__fakeBridge:
//   await page.evaluate(() => window.__fakeBridge.emit("ride-data", { ... }));
//   h.errors(page);                           // uncaught page errors and console errors so far
//   await h.screenshot(page, "name");         // web/test-results/name.png; returns the PNG buffer
//   decodePng(buffer);                        // { width, height, rgba } (8-bit RGB or RGBA PNGs)
//   await h.close();
//
// Tests use node:test, one file per area: `node --test web/e2e/<area>.spec.mjs`. Build the pages
// first (`npx vite build` in web/); the harness refuses to start without web/dist/index.html.
// The server answers like the host's asset provider: a trailing "/" is dropped, then the exact
// file, the path plus ".html", the path plus "/index.html", else "/index.html" — so "/hud",
// "/settings" and "/" all get the document. Nothing listens beyond 127.0.0.1.

import { createServer } from "node:http";
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { extname, join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";
import { chromium } from "playwright-core";
import { build } from "vite";

const webDir = fileURLToPath(new URL("..", import.meta.url));
const distDir = join(webDir, "dist");
const resultsDir = join(webDir, "test-results");

/** The application version as web/package.json sets it: what the host's version query answers. */
export const VERSION = JSON.parse(readFileSync(join(webDir, "package.json"), "utf8")).version;

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};

/** Builds the fake bridge as one classic script (IIFE exposing `FakeBridge`), in memory. */
async function bundleFakeBridge() {
  const out = await build({
    configFile: false,
    root: join(webDir, "e2e"),
    logLevel: "silent",
    publicDir: false,
    build: {
      write: false,
      minify: false,
      lib: {
        entry: join(webDir, "e2e", "fake-bridge-entry.ts"),
        name: "FakeBridge",
        formats: ["iife"],
        fileName: () => "fake-bridge.js",
      },
    },
  });
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  const chunk = outputs.find((o) => o.type === "chunk");
  if (!chunk) throw new Error("fake bridge bundle produced no script");
  return chunk.code;
}

function readDist() {
  const files = new Map();
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else files.set("/" + relative(distDir, full).split(sep).join("/"), readFileSync(full));
    }
  };
  walk(distDir);
  if (!files.has("/index.html"))
    throw new Error("web/dist has no index.html: run `npx vite build`");
  return files;
}

/** The host's lookup of a request path in the asset table. */
function resolveAsset(files, rawPath) {
  let p = rawPath.endsWith("/") ? rawPath.slice(0, -1) : rawPath;
  try {
    p = decodeURIComponent(p);
  } catch {
    // an invalid escape cannot name an asset: falls through to the document
  }
  const key = p === "" ? "/index.html" : "/" + p.replace(/^\//, "");
  for (const k of [key, key + ".html", key + "/index.html", "/index.html"]) {
    if (files.has(k)) return k;
  }
  return "/index.html";
}

function serve(files) {
  const server = createServer((req, res) => {
    const path = (req.url ?? "/").split(/[?#]/)[0];
    const key = resolveAsset(files, path);
    res.writeHead(200, {
      "content-type": MIME[extname(key)] ?? "application/octet-stream",
      "cache-control": "no-store",
    });
    res.end(files.get(key));
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

export async function startHarness() {
  const files = readDist();
  const fakeBundle = await bundleFakeBridge();
  const server = await serve(files);
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const errors = new WeakMap();

  return {
    browser,
    url: (path) => base + path,

    async open(path, opts = {}) {
      const label = opts.label ?? (path === "/hud" ? "hud" : "settings");
      const viewport =
        opts.viewport ??
        (label === "hud" ? { width: 1280, height: 720 } : { width: 440, height: 560 });
      const context = await browser.newContext({
        viewport,
        reducedMotion: opts.reducedMotion ?? "no-preference",
      });
      const setup = opts.setup
        ? `;(${opts.setup.toString()})(window.__fakeBridge, ${JSON.stringify(opts.arg ?? null)});`
        : "";
      await context.addInitScript({
        content: `${fakeBundle}\n;FakeBridge.install(${JSON.stringify({ label })});${setup}`,
      });
      const page = await context.newPage();
      const list = [];
      errors.set(page, list);
      page.on("pageerror", (err) => list.push(String(err)));
      page.on("console", (msg) => {
        if (msg.type() === "error") list.push(msg.text());
      });
      await page.goto(base + path, { waitUntil: "load" });
      return page;
    },

    errors: (page) => [...(errors.get(page) ?? [])],

    async screenshot(page, name, opts = {}) {
      mkdirSync(resultsDir, { recursive: true });
      const png = await page.screenshot({ ...opts });
      writeFileSync(join(resultsDir, `${name}.png`), png);
      return png;
    },

    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/** Decodes an 8-bit, non-interlaced RGB or RGBA PNG (what Chromium's screenshots are). */
export function decodePng(buf) {
  let pos = 8;
  let width = 0;
  let height = 0;
  let colorType = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString("latin1", pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      colorType = data[9];
      if (data[8] !== 8 || data[12] !== 0 || (colorType !== 2 && colorType !== 6)) {
        throw new Error("unsupported PNG layout");
      }
    } else if (type === "IDAT") idat.push(data);
    else if (type === "IEND") break;
    pos += 12 + len;
  }
  const bpp = colorType === 6 ? 4 : 3;
  const stride = width * bpp;
  const raw = inflateSync(Buffer.concat(idat));
  const px = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = y * stride;
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? px[row + x - bpp] : 0;
      const b = y > 0 ? px[row - stride + x] : 0;
      const c = x >= bpp && y > 0 ? px[row - stride + x - bpp] : 0;
      let v = src[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[row + x] = v & 0xff;
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0, j = 0; i < px.length; i += bpp, j += 4) {
    rgba[j] = px[i];
    rgba[j + 1] = px[i + 1];
    rgba[j + 2] = px[i + 2];
    rgba[j + 3] = bpp === 4 ? px[i + 3] : 255;
  }
  return { width, height, rgba };
}
