// Page shell and theme in a real browser: the document, routing by path, the theme variables,
// the font faces, transparency and the animations under reduced motion.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { decodePng, startHarness } from "./harness.mjs";

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const isSettingsPage = (page) =>
  page.evaluate(
    () =>
      document.querySelector('img[alt="Velmor"]') !== null &&
      document.querySelector("h1")?.textContent?.trim() === "Settings",
  );

describe("build output", () => {
  it("is one document, one script, one style sheet, the logo and seven fonts", () => {
    const dist = fileURLToPath(new URL("../dist/", import.meta.url));
    const assets = readdirSync(new URL("../dist/assets/", import.meta.url));
    const count = (re) => assets.filter((f) => re.test(f)).length;
    assert.deepEqual(readdirSync(dist).sort(), ["assets", "index.html"]);
    assert.equal(assets.length, 10);
    assert.deepEqual(
      [/\.js$/, /\.css$/, /^velmor-logo-.*\.svg$/, /\.woff2$/].map(count),
      [1, 1, 1, 7],
    );
  });
});

describe("document and routing", () => {
  for (const [path, view] of [
    ["/hud", "hud"],
    ["/settings", "settings"],
    ["/", "settings"],
    ["/hud/", "settings"],
    ["/HUD", "settings"],
  ]) {
    it(`${path} shows the ${view} view`, async () => {
      // the host opens both windows under their own label; the path alone picks the view
      const page = await h.open(path, { label: view });
      assert.equal(await page.title(), "Velmor");
      assert.equal(await isSettingsPage(page), view === "settings");
      assert.equal(await page.evaluate(() => window.__HOST_IPC__?.label), view);
      assert.deepEqual(h.errors(page), []);
      await page.context().close();
    });
  }

  it("loads the script before the style sheet, both crossorigin, into an empty mount point", async () => {
    const page = await h.open("/hud");
    const head = await page.evaluate(() =>
      [...document.head.querySelectorAll("script, link")].map((el) => [
        el.tagName,
        el.getAttribute(el.tagName === "LINK" ? "rel" : "type"),
        el.hasAttribute("crossorigin"),
      ]),
    );
    // Both ahead of the preloads: the engine requests in document order, and the first run and
    // first layout wait for these two.
    assert.deepEqual(head.slice(0, 2), [
      ["SCRIPT", "module", true],
      ["LINK", "stylesheet", true],
    ]);
    assert.deepEqual(
      head.slice(2).filter(([, rel]) => rel !== "preload"),
      [],
    );
    // The preloads are faces the style sheet declares, fetched as it fetches them (fonts are
    // fetched in CORS mode), and the logo the settings page shows, fetched as its image is (no
    // CORS): a preload of another file or mode would be fetched twice.
    const { preloads, sheet } = await page.evaluate(async () => ({
      preloads: [...document.head.querySelectorAll('link[rel="preload"]')].map((el) => [
        el.getAttribute("as"),
        el.getAttribute("type"),
        el.hasAttribute("crossorigin"),
        new URL(el.href).pathname,
      ]),
      sheet: await (await fetch(document.querySelector('link[rel="stylesheet"]').href)).text(),
    }));
    const fonts = preloads.filter(([as]) => as === "font");
    assert.equal(fonts.length, 5);
    for (const [as, type, crossorigin, path] of fonts) {
      assert.deepEqual([as, type, crossorigin], ["font", "font/woff2", true]);
      assert.ok(sheet.includes(`url(${path})`), path);
    }
    const images = preloads.filter(([as]) => as !== "font");
    const settings = await h.open("/settings");
    const logo = await settings.evaluate(() => {
      const img = document.querySelector('img[alt="Velmor"]');
      return [new URL(img.src).pathname, img.hasAttribute("crossorigin")];
    });
    await settings.context().close();
    assert.deepEqual(images, [["image", null, logo[1], logo[0]]]);
    assert.equal(logo[1], false);
    assert.deepEqual(
      await page.evaluate(() => [
        document.documentElement.lang,
        document.characterSet,
        document.querySelector('meta[name="viewport"]')?.getAttribute("content"),
        [...document.body.children].map((el) => el.id),
      ]),
      ["en", "UTF-8", "width=device-width, initial-scale=1.0", ["root"]],
    );
    await page.context().close();
  });
});

const THEME = [
  ["--font-sans", '"Familjen Grotesk", sans-serif'],
  ["--font-mono", '"DAD Urerazaz", monospace'],
  ["--color-white", "#fff"],
  ["--spacing", ".25rem"],
  ["--font-weight-normal", "400"],
  ["--font-weight-medium", "500"],
  ["--font-weight-semibold", "600"],
  ["--leading-tight", "1.25"],
  ["--default-transition-duration", ".15s"],
  ["--default-transition-timing-function", "cubic-bezier(.4, 0, .2, 1)"],
  ["--default-font-family", '"Familjen Grotesk", sans-serif'],
  ["--default-mono-font-family", '"DAD Urerazaz", monospace'],
  ["--font-display", '"Clash Display", sans-serif'],
  ["--color-night", "#0f1729"],
  ["--color-plum-deep", "#16213a"],
  ["--color-tile-dark", "#1d2a47f0"],
  ["--color-hair", "#ffffff17"],
  ["--color-paper", "#f2f1f5"],
  ["--color-plum", "#254471"],
  ["--color-plum-60", "#25447199"],
  ["--color-label-on-paper", "#254471cc"],
  ["--color-label-on-dark", "#ffffffad"],
  ["--color-white-92", "#ffffffeb"],
  ["--color-white-70", "#ffffffb3"],
  ["--color-white-45", "#ffffff73"],
  ["--color-primary", "#2667c8"],
  ["--color-rust", "#b83100"],
  ["--color-signal-yellow", "#f9da61"],
  ["--color-drift-on", "#00b83d"],
  ["--color-drift-drift", "#f9da61"],
  ["--color-drift-off", "#b83100"],
];

describe("theme", () => {
  it("declares exactly the theme variables on :root, in order, and they resolve", async () => {
    const page = await h.open("/settings");
    const { declared, resolved, tileLabel, body, ground } = await page.evaluate(
      (names) => {
        const rootRules = [];
        const visit = (rules) => {
          for (const r of rules) {
            if (r.cssRules && !(r instanceof CSSStyleRule)) visit(r.cssRules);
            else if (r instanceof CSSStyleRule && /^:root\b/.test(r.selectorText))
              rootRules.push(r);
          }
        };
        for (const sheet of document.styleSheets) visit(sheet.cssRules);
        const theme = rootRules.find((r) => r.style.getPropertyValue("--color-night") !== "");
        const cs = getComputedStyle(document.documentElement);
        const bs = getComputedStyle(document.body);
        const plum = [...document.querySelectorAll("#root div")].find((el) =>
          el.classList.contains("bg-plum-deep"),
        );
        return {
          declared: theme ? [...theme.style] : [],
          resolved: names.map((n) => cs.getPropertyValue(n).trim()),
          tileLabel: cs.getPropertyValue("--tile-label").trim(),
          body: [bs.fontFamily, bs.fontFeatureSettings],
          ground: plum ? getComputedStyle(plum).backgroundColor : null,
        };
      },
      THEME.map(([n]) => n),
    );
    assert.deepEqual(
      declared,
      THEME.map(([n]) => n),
    );
    const norm = (v) => v.replace(/\b0\./g, ".").replace(/\s+/g, " ");
    assert.deepEqual(
      resolved.map(norm),
      THEME.map(([, v]) => v),
    );
    assert.equal(tileLabel, "#254471cc");
    assert.deepEqual(body, ['"Familjen Grotesk", sans-serif', '"lnum", "tnum"']);
    assert.equal(ground, "rgb(22, 33, 58)");
    await page.context().close();
  });

  it("loads all seven font faces", async () => {
    const page = await h.open("/settings");
    const faces = [
      ['300 16px "DAD Urerazaz"', 1],
      ['400 16px "DAD Urerazaz"', 1],
      ['700 16px "DAD Urerazaz"', 1],
      ['500 16px "Clash Display"', 1],
      ['600 16px "Clash Display"', 1],
      ['400 16px "Familjen Grotesk"', 1],
      ['500 16px "Familjen Grotesk"', 1],
    ];
    const loaded = await page.evaluate(async (fonts) => {
      const out = [];
      for (const [font] of fonts) {
        const got = await document.fonts.load(font, "0123 Velmor");
        out.push([
          font,
          got.filter((f) => f.status === "loaded").length,
          document.fonts.check(font),
        ]);
      }
      return out;
    }, faces);
    assert.deepEqual(
      loaded,
      faces.map(([f, n]) => [f, n, true]),
    );
    assert.deepEqual(h.errors(page), []);
    await page.context().close();
  });
});

describe("transparency", () => {
  it("leaves every pixel transparent where the page paints nothing", async () => {
    const page = await h.open("/hud");
    const backgrounds = await page.evaluate(() => {
      // Empty the mount point so the check holds whatever the view draws with no ride.
      document.getElementById("root").replaceChildren();
      return ["html", "body", "#root"].map(
        (s) => getComputedStyle(document.querySelector(s)).backgroundColor,
      );
    });
    assert.deepEqual(backgrounds, Array(3).fill("rgba(0, 0, 0, 0)"));
    const { width, height, rgba } = decodePng(
      await h.screenshot(page, "shell-hud-empty", { omitBackground: true }),
    );
    assert.deepEqual([width, height], [1280, 720]);
    let opaque = 0;
    for (let i = 3; i < rgba.length; i += 4) if (rgba[i] !== 0) opaque++;
    assert.equal(opaque, 0);
    await page.context().close();
  });
});

describe("animations", () => {
  const probe = () => {
    const out = {};
    for (const cls of ["msg-out", "rush-in", "kj-pulse"]) {
      const el = document.createElement("div");
      el.className = cls;
      el.textContent = cls;
      document.body.append(el);
      const cs = getComputedStyle(el);
      out[cls] = {
        name: cs.animationName,
        duration: cs.animationDuration,
        running: el.getAnimations().map((a) => a.animationName),
      };
    }
    return out;
  };

  it("runs all three normally", async () => {
    const page = await h.open("/hud");
    assert.deepEqual(await page.evaluate(probe), {
      "msg-out": { name: "msg-out", duration: "1s", running: ["msg-out"] },
      "rush-in": { name: "rush-in", duration: "0.6s", running: ["rush-in"] },
      "kj-pulse": { name: "kj-pulse", duration: "1.8s", running: ["kj-pulse"] },
    });
    await page.context().close();
  });

  it("stops only kj-pulse, at full opacity, when reduced motion is asked for", async () => {
    const page = await h.open("/hud", { reducedMotion: "reduce" });
    const got = await page.evaluate(probe);
    assert.deepEqual(got["kj-pulse"].running, []);
    assert.equal(got["kj-pulse"].name, "none");
    assert.deepEqual(got["msg-out"].running, ["msg-out"]);
    assert.deepEqual(got["rush-in"].running, ["rush-in"]);
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.querySelector(".kj-pulse")).opacity),
      "1",
    );
    await page.context().close();
  });
});

describe("settings frame", () => {
  it("paints the ground, the logo 20 px high and the title", async () => {
    const page = await h.open("/settings");
    await page.evaluate(() => document.fonts.ready);
    const logo = await page.locator('img[alt="Velmor"]').evaluate((img) => ({
      complete: img.complete && img.naturalWidth > 0,
      height: img.getBoundingClientRect().height,
      width: img.getBoundingClientRect().width,
      src: new URL(img.src).pathname,
    }));
    assert.equal(logo.complete, true);
    assert.equal(logo.height, 20);
    assert.ok(Math.abs(logo.width - (20 * 1115) / 156) < 0.5, `logo width ${logo.width}`);
    assert.match(logo.src, /^\/assets\/velmor-logo-[\w-]+\.svg$/);
    const { rgba, width } = decodePng(await h.screenshot(page, "shell-settings-frame"));
    // a corner far from any content shows the plum ground under the grain
    const i = (550 * width + 430) * 4;
    const [r, g, b] = rgba.subarray(i, i + 3);
    assert.ok(
      Math.abs(r - 22) < 16 && Math.abs(g - 33) < 16 && Math.abs(b - 58) < 16,
      `${r},${g},${b}`,
    );
    await page.context().close();
  });
});
