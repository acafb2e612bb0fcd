// The web browser of the test desktop: Playwright-core driving Debian's Chromium, headless, to
// one page, following its redirects as any browser would (the local service's sign-in page sends
// it on to the app's loopback receiver).
//
//   node tests/fakes/browser.mjs URL [--screenshot FILE] [--timeout MS]
//
// Prints one JSON line: {"status": the last answer's HTTP status, "url": where the browser ended
// (origin and path: the query is left out, it may hold tokens), "hops": the origin and path of
// every page on the way, "title", "text": the page's text (first 2000 characters)}. Exits 1 with
// one line on standard error when the page cannot be reached.
import { createRequire } from "node:module";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { chromium } = require("playwright-core");

function withoutQuery(url) {
  const u = new URL(url);
  return u.origin + u.pathname;
}

async function main(argv) {
  const url = argv[0];
  if (!url) throw new Error("usage: browser.mjs URL [--screenshot FILE] [--timeout MS]");
  const option = (name) => {
    const i = argv.indexOf(name);
    return i > 0 ? argv[i + 1] : undefined;
  };
  const timeout = Number(option("--timeout") ?? 30000);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    const page = await browser.newPage();
    const hops = [];
    page.on("request", (r) => {
      if (r.isNavigationRequest() && r.frame() === page.mainFrame()) hops.push(withoutQuery(r.url()));
    });
    const answer = await page.goto(url, { waitUntil: "load", timeout });
    const screenshot = option("--screenshot");
    if (screenshot) await page.screenshot({ path: screenshot });
    const text = (await page.evaluate(() => document.body?.innerText ?? "")).slice(0, 2000);
    const result = {
      status: answer ? answer.status() : null,
      url: withoutQuery(page.url()),
      hops,
      title: await page.title(),
      text,
    };
    process.stdout.write(JSON.stringify(result) + "\n");
  } finally {
    await browser.close();
  }
}

main(process.argv.slice(2)).catch((e) => {
  process.stderr.write(`browser: ${e && e.message ? e.message.split("\n")[0] : e}\n`);
  process.exit(1);
});
