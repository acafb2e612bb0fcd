// The settings page in a real browser at the window's 440 x 560, on the built bundle: the update
// footer in each state, the version line's wait for the account load, and which part scrolls.
// Screenshots of each state go to web/test-results/ for a look by eye.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { VERSION, startHarness } from "./harness.mjs";

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

// Runs in the page before its scripts: every host command the page uses waits until the test
// settles it with window.__settle(command, ok, value), first call first. The account load's read
// of "auth.json" answers at once: no rider is signed in.
function gatedCommands(fake) {
  fake.commands["plugin:store|load"] = () => 1;
  fake.commands["plugin:store|get"] = () => [null, false];
  const waiting = {};
  window.__settle = (cmd, ok, value) => {
    const d = waiting[cmd]?.shift();
    if (!d) throw new Error(`no pending ${cmd}`);
    (ok ? d.resolve : d.reject)(value);
  };
  window.__pending = (cmd) => waiting[cmd]?.length ?? 0;
  for (const cmd of [
    "plugin:autostart|is_enabled",
    "plugin:autostart|enable",
    "plugin:autostart|disable",
    "plugin:app|version",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
    "plugin:process|restart",
  ]) {
    fake.commands[cmd] = () =>
      new Promise((resolve, reject) => (waiting[cmd] ??= []).push({ resolve, reject }));
  }
}

const open = async () => {
  const page = await h.open("/settings", { setup: gatedCommands });
  await page.evaluate(() => document.fonts.ready);
  return page;
};

/**
 * Settles the next pending call of `cmd` and lets the page redraw. Waits for the page to make
 * the call first: on a loaded machine its effects can run after the fonts are in.
 */
async function settle(page, cmd, ok, value = null) {
  await page.waitForFunction((c) => window.__pending(c) > 0, cmd, { timeout: 10_000 });
  await page.evaluate(([c, o, v]) => window.__settle(c, o, v), [cmd, ok, value]);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}

async function hostEvent(page, event) {
  await page.evaluate((e) => window.__fakeBridge.emit(e, null), event);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}

const OFFER = { rid: 1, version: "0.5.0", currentVersion: VERSION, notes: "", pubDate: "" };

/** The footer's children, top to bottom, as the rider reads them, with their boxes. */
const footer = (page) =>
  page.evaluate(() => {
    const f = document.querySelector("footer");
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    };
    return {
      box: box(f),
      children: [...f.children].map((el) => ({
        tag: el.tagName,
        text: el.innerText,
        font: getComputedStyle(el).fontSize,
        box: box(el),
      })),
    };
  });

const versionLine = async (page) => (await footer(page)).children.at(-1).text;

describe("update footer", () => {
  it("draws each state over the version line, at the bottom of the window", async () => {
    const page = await open();
    await settle(page, "plugin:autostart|is_enabled", true, false);
    await settle(page, "plugin:app|version", true, VERSION);

    // checking: only the version line, 24 px above the window's bottom edge
    let f = await footer(page);
    assert.equal(f.box.y + f.box.height, 560);
    assert.deepEqual(
      f.children.map((c) => [c.tag, c.text, c.font]),
      [["P", `V${VERSION}`, "13px"]],
    );
    assert.equal(f.children[0].box.y + f.children[0].box.height, 560 - 24);
    await h.screenshot(page, "settings-footer-checking");

    await settle(page, "plugin:updater|check", false, "Could not resolve host");
    f = await footer(page);
    assert.deepEqual(
      f.children.map((c) => c.text),
      ["Update failed", `V${VERSION}`],
    );
    const row = f.children[0].box;
    assert.deepEqual([row.x, row.width, row.height], [24, 392, 52]);
    assert.equal(f.children[1].box.y - (row.y + row.height), 24);
    await h.screenshot(page, "settings-footer-error");

    // the next focus clears the row; its check finds the offer
    await hostEvent(page, "window://focus");
    assert.deepEqual(
      (await footer(page)).children.map((c) => c.text),
      [`V${VERSION}`],
    );
    await settle(page, "plugin:updater|check", true, OFFER);
    f = await footer(page);
    assert.deepEqual(
      f.children.map((c) => [c.tag, c.text, c.font]),
      [
        ["BUTTON", "Update and restart", "20px"],
        ["P", `V${VERSION}`, "13px"],
      ],
    );
    const button = f.children[0].box;
    assert.deepEqual([button.x, button.width, button.height], [24, 392, 48]);
    await h.screenshot(page, "settings-footer-available");

    await page.getByRole("button", { name: "Update and restart" }).click();
    f = await footer(page);
    assert.deepEqual(
      f.children.map((c) => [c.text, c.font]),
      [
        ["Downloading update", "15px"],
        [`V${VERSION}`, "13px"],
      ],
    );
    await h.screenshot(page, "settings-footer-downloading");

    await settle(page, "plugin:updater|download_and_install", false, "signature does not verify");
    assert.deepEqual(
      (await footer(page)).children.map((c) => c.text),
      ["Update failed", `V${VERSION}`],
    );
    assert.deepEqual(h.errors(page), []);
    await page.context().close();
  });
});

describe("version line", () => {
  for (const order of [
    ["plugin:app|version", "plugin:autostart|is_enabled"],
    ["plugin:autostart|is_enabled", "plugin:app|version"],
  ]) {
    it(`stays empty until the account load ends (${order[0]} answers first)`, async () => {
      const page = await open();
      assert.equal(await versionLine(page), "");
      const answers = { "plugin:app|version": VERSION, "plugin:autostart|is_enabled": false };
      await settle(page, order[0], true, answers[order[0]]);
      assert.equal(await versionLine(page), "");
      await settle(page, order[1], true, answers[order[1]]);
      assert.equal(await versionLine(page), `V${VERSION}`);
      await page.context().close();
    });
  }

  it("stays empty when the version cannot be had; a failed load still ends the wait", async () => {
    const page = await open();
    await settle(page, "plugin:autostart|is_enabled", false, "no such entry");
    await settle(page, "plugin:app|version", false, "unavailable");
    assert.equal(await versionLine(page), "");
    await page.context().close();
  });
});

describe("launch-on-login section", () => {
  it("holds the text and the switch in one row; the switch shows the flag once it flips", async () => {
    const page = await open();
    const look = () =>
      page.evaluate(() => {
        const sw = document.querySelector('[role="switch"]');
        const knob = sw.firstElementChild;
        const row = sw.parentElement;
        const label = row.previousElementSibling;
        const r = (el) => el.getBoundingClientRect();
        const ls = getComputedStyle(label);
        return {
          label: [label.innerText, ls.fontSize, ls.letterSpacing, r(row).top - r(label).bottom],
          row: [r(row).x, r(row).width, r(row).height],
          switch: [r(sw).right, r(sw).width, r(sw).height, sw.getAttribute("aria-checked")],
          knob: [r(knob).x - r(sw).x, r(knob).y - r(sw).y, r(knob).width],
        };
      });
    await settle(page, "plugin:autostart|is_enabled", true, false);
    const off = await look();
    assert.deepEqual(off.label, ["LAUNCH ON LOGIN", "13px", "1.04px", 12]);
    assert.deepEqual(off.row, [24, 392, 56]);
    assert.deepEqual(off.switch, [440 - 24 - 18, 44, 26, "false"]);
    assert.deepEqual(off.knob, [3, 3, 20]);
    await page.getByRole("switch").click();
    assert.equal((await look()).switch[3], "false");
    await settle(page, "plugin:autostart|enable", true, null);
    await page.waitForFunction(
      () => document.querySelector('[role="switch"] span').getAnimations().length === 0,
    );
    const on = await look();
    assert.equal(on.switch[3], "true");
    assert.deepEqual(on.knob, [21, 3, 20]);
    await h.screenshot(page, "settings-launch-on");
    await page.context().close();
  });
});

describe("scroll area", () => {
  it("alone scrolls when the account section is taller than the window", async () => {
    const page = await open();
    await settle(page, "plugin:autostart|is_enabled", true, true);
    await settle(page, "plugin:app|version", true, VERSION);
    await settle(page, "plugin:updater|check", true, OFFER);
    // Grow the account section, as its waiting look with the paste box and an error row would.
    await page.evaluate(() => {
      const section = [...document.querySelectorAll("section")].find(
        (s) => s.querySelector("p")?.textContent === "Account",
      );
      const rows = section.lastElementChild;
      for (let i = 0; i < 8; i++) {
        const row = document.createElement("div");
        row.style.height = "60px";
        row.className = "rounded-[3px] bg-tile-dark";
        rows.append(row);
      }
    });
    const before = await footer(page);
    const scroll = page.locator("[data-scroll-area]");
    const sizes = await scroll.evaluate((el) => [el.scrollHeight, el.clientHeight]);
    assert.ok(sizes[0] > sizes[1], `scroll area ${sizes}`);
    assert.equal(sizes[1] + before.box.height, 560);
    await h.screenshot(page, "settings-tall-top");

    await scroll.hover();
    await page.mouse.wheel(0, 2000);
    await page.waitForFunction(() => {
      const el = document.querySelector("[data-scroll-area]");
      return el.scrollTop === el.scrollHeight - el.clientHeight;
    });
    const got = await page.evaluate(() => [
      window.scrollY,
      document.scrollingElement.scrollHeight,
      document.querySelector('[role="switch"]').getBoundingClientRect().bottom,
    ]);
    assert.deepEqual(got.slice(0, 2), [0, 560]);
    // scrolled to the end, the last row ends 20 px above the footer (scrollTop is whole pixels)
    const gap = before.box.y - (got[2] + (56 - 26) / 2);
    assert.ok(Math.abs(gap - 20) < 1, `gap ${gap}`);
    assert.deepEqual(await footer(page), before);
    await h.screenshot(page, "settings-tall-bottom");
    await page.context().close();
  });
});
