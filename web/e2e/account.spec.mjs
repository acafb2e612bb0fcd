// The account section of the settings page in a real browser at the window's 440 x 560, on the
// built bundle: its signed-out, waiting and signed-in looks with their geometry, and the roads
// between them through the page's real account code over the fake bridge. Screenshots of each
// look go to web/test-results/ for a look by eye.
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

// Runs in the page before its scripts: "auth.json", the service's answers by "METHOD /path",
// the loopback port (none: the command fails), the browser opener and the commands that the
// ride controller uses once a rider is signed in. What the page opened lands in
// window.__account.opened.
function accountHost(fake, arg) {
  const file = { ...arg.file };
  const opened = [];
  window.__account = { file, opened };
  const c = fake.commands;
  c["plugin:store|load"] = () => 1;
  c["plugin:store|get"] = ({ key }) => (key in file ? [file[key], true] : [null, false]);
  c["plugin:store|set"] = ({ key, value }) => ((file[key] = value), null);
  c["plugin:store|delete"] = ({ key }) => delete file[key];
  c["plugin:store|save"] = () => null;
  c["plugin:autostart|is_enabled"] = () => false;
  c["plugin:app|version"] = () => arg.version;
  c["plugin:updater|check"] = () => null;
  c.start_oauth_loopback = () => (arg.port ? arg.port : Promise.reject("no loopback here"));
  c["plugin:shell|open"] = ({ path }) => {
    opened.push(path);
    return arg.openFailure ? Promise.reject(arg.openFailure) : null;
  };
  for (const cmd of ["start_poll_timer", "stop_poll_timer", "show_hud", "hide_hud"]) {
    c[cmd] = () => null;
  }
  for (const cmd of ["prevent_sleep", "allow_sleep", "connect_ws", "disconnect_ws"]) {
    c[cmd] = () => null;
  }
  const requests = new Map();
  let rid = 0;
  c["plugin:http|fetch"] = ({ method, url }) => {
    const u = new URL(url);
    requests.set(++rid, `${method} ${u.pathname}${u.search}`);
    return rid;
  };
  c["plugin:http|fetch_send"] = ({ rid }) => {
    const answer = arg.service[requests.get(rid)];
    if (!answer) return Promise.reject("network unreachable");
    return { status: answer.status, statusText: "", headers: [], url: "", rid };
  };
  c["plugin:http|fetch_read_body"] = ({ rid }) =>
    btoa(JSON.stringify(arg.service[requests.get(rid)].body));
  c["plugin:http|fetch_cancel_body"] = () => null;
}

const b64url = (text) => Buffer.from(text).toString("base64url");
const freshToken = () =>
  `${b64url('{"alg":"HS256"}')}.${b64url(JSON.stringify({ exp: Date.now() / 1000 + 3600 }))}.sig`;

const SERVICE = {
  "GET /api/v1/me": { status: 200, body: { email: "rider@example.com" } },
  "GET /api/v1/auth/google": { status: 200, body: {} },
  "GET /api/v1/auth/google?platform=desktop": {
    status: 200,
    body: { url: "https://velmor.app/login?desktop=paste" },
  },
  // A poll of a signed-in rider's controller: no ride, quietly.
  "GET /api/v1/ride-stream": { status: 404, body: {} },
};

async function open(arg = {}) {
  const page = await h.open("/settings", {
    setup: accountHost,
    arg: { file: {}, service: SERVICE, port: null, openFailure: null, version: VERSION, ...arg },
  });
  await page.evaluate(() => document.fonts.ready);
  // the account load has ended once the version line shows
  await page.waitForFunction(
    (version) => document.querySelector("footer")?.innerText === `V${version}`,
    VERSION,
  );
  return page;
}

/** The section's label and rows, top to bottom, with their boxes and the styles that matter. */
const section = (page) =>
  page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const s = [...document.querySelectorAll("section")].find(
      (el) => el.querySelector("p")?.textContent === "Account",
    );
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height };
    };
    const look = (el) => {
      const cs = getComputedStyle(el);
      return {
        text: el instanceof HTMLInputElement ? el.value : el.innerText,
        box: box(el),
        font: `${cs.fontWeight} ${cs.fontSize}/${cs.lineHeight}`,
        color: cs.color,
      };
    };
    const [label, column] = s.children;
    return {
      top: parseFloat(getComputedStyle(s).marginTop),
      introBottom: s.previousElementSibling.getBoundingClientRect().bottom,
      label: { ...look(label), spaceBelow: parseFloat(getComputedStyle(label).marginBottom) },
      column: { gap: getComputedStyle(column).rowGap, box: box(column) },
      rows: [...column.children].map((el) => {
        const parts = [...el.querySelectorAll("span, button, input, p")].map(look);
        // the look of a row's text is that of its first part (a button row is its own text)
        return { ...look(el), font: (parts[0] ?? look(el)).font, tag: el.tagName, parts };
      }),
    };
  });

const near = (got, want, what) =>
  assert.ok(Math.abs(got - want) < 0.51, `${what}: ${got} vs ${want}`);

/** Rows follow each other 2 px apart, each the column's full width. */
function assertColumn(s) {
  assert.equal(s.column.gap, "2px");
  for (const [i, row] of s.rows.entries()) {
    near(row.box.x, 24, `row ${i} x`);
    near(row.box.w, 392, `row ${i} width`);
    if (i > 0)
      near(row.box.y - (s.rows[i - 1].box.y + s.rows[i - 1].box.h), 2, `gap above row ${i}`);
  }
}

describe("account section", () => {
  it("signed out: the label and a full-width Sign in; a failed opening adds the error row", async () => {
    const page = await open({ port: 4711, openFailure: "No browser is installed" });
    let s = await section(page);
    assert.equal(s.top, 24);
    near(s.label.box.y - s.introBottom, 24, "space above the section");
    assert.equal(s.label.text, "ACCOUNT");
    assert.equal(s.label.spaceBelow, 12);
    near(s.column.box.y - (s.label.box.y + s.label.box.h), 12, "space under the label");
    assert.deepEqual(
      s.rows.map((r) => [r.tag, r.text, r.box.h, r.font]),
      [["BUTTON", "Sign in", 48, "500 20px/20px"]],
    );
    assertColumn(s);
    await h.screenshot(page, "account-signed-out");

    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByText("No browser is installed").waitFor();
    s = await section(page);
    assert.deepEqual(await page.evaluate(() => window.__account.opened), [
      "https://velmor.app/login?desktop=4711",
    ]);
    assert.deepEqual(
      s.rows.map((r) => r.text),
      ["Sign in", "No browser is installed"],
    );
    const error = s.rows[1];
    assert.ok(error.box.h >= 52);
    const [square, message] = error.parts;
    assert.deepEqual([square.box.w, square.box.h], [6, 6]);
    near(square.box.x, 24 + 18, "square x");
    near(message.box.x, 24 + 18 + 6 + 12, "message x");
    near(message.box.x + message.box.w, 440 - 24 - 18, "message right edge");
    assert.equal(message.font, "400 15px/19.5px");
    assert.equal(message.color, "rgb(255, 255, 255)");
    assert.equal(
      await page.evaluate(
        () => getComputedStyle(document.querySelector(".bg-rust")).backgroundColor,
      ),
      "rgb(184, 49, 0)",
    );
    assertColumn(s);
    await h.screenshot(page, "account-signed-out-error");
    assert.deepEqual(h.errors(page), []);
    await page.context().close();
  });

  it("waiting with a port: the row and Cancel only; Cancel goes back to Sign in", async () => {
    const page = await open({ port: 4711 });
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByText("Complete sign-in in your browser").waitFor();
    const s = await section(page);
    assert.deepEqual(
      s.rows.map((r) => [r.tag, r.text, r.box.h, r.font]),
      [
        ["DIV", "Complete sign-in in your browser", 52, "400 17px/20.4px"],
        ["BUTTON", "Cancel", 44, "500 17px/17px"],
      ],
    );
    assertColumn(s);
    await h.screenshot(page, "account-waiting-port");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    assert.deepEqual(h.errors(page), []);
    await page.context().close();
  });

  it("waiting without a port: the paste box, and a pasted link signs the rider in", async () => {
    const page = await open();
    await page.getByRole("button", { name: "Sign in" }).click();
    const field = page.getByPlaceholder("velmor://auth/callback?…");
    await field.waitFor();
    assert.deepEqual(await page.evaluate(() => window.__account.opened), [
      "https://velmor.app/login?desktop=paste",
    ]);
    let s = await section(page);
    assert.deepEqual(
      s.rows.map((r) => r.parts.map((p) => p.text).join("|") || r.text),
      [
        "Complete sign-in in your browser",
        "Didn’t come back to the app? On the browser page, tap “Copy link” and paste it here:||Sign in",
        "Cancel",
      ],
    );
    assertColumn(s);
    const box = s.rows[1];
    const [hint, input, submit] = box.parts;
    // 12 px above and below the box's parts, 8 px between them
    near(hint.box.y - box.box.y, 12, "space above the hint");
    near(input.box.y - (hint.box.y + hint.box.h), 8, "space under the hint");
    near(box.box.y + box.box.h - (input.box.y + input.box.h), 12, "space under the field");
    assert.deepEqual([hint.font, hint.color], ["400 15px/19.5px", "rgba(255, 255, 255, 0.7)"]);
    assert.deepEqual([input.box.x, input.box.h, submit.box.h], [24, 52, 52]);
    near(submit.box.x - (input.box.x + input.box.w), 2, "field to button");
    near(submit.box.x + submit.box.w, 416, "button's right edge");
    assert.equal(submit.font, "500 17px/17px");
    const field1 = await field.evaluate((el) => {
      const cs = getComputedStyle(el);
      return {
        spellcheck: el.spellcheck,
        autocapitalize: el.getAttribute("autocapitalize"),
        autocorrect: el.getAttribute("autocorrect"),
        font: cs.fontSize,
        color: cs.color,
        ground: cs.backgroundColor,
        radius: cs.borderRadius,
        border: cs.borderTopWidth,
        padding: [cs.paddingLeft, cs.paddingRight],
        scheme: cs.colorScheme,
        placeholder: getComputedStyle(el, "::placeholder").color,
        shadow: cs.boxShadow,
      };
    });
    assert.deepEqual(field1, {
      spellcheck: false,
      autocapitalize: "off",
      autocorrect: "off",
      font: "17px",
      color: "rgb(37, 68, 113)",
      ground: "rgb(242, 241, 245)",
      radius: "3px",
      border: "0px",
      padding: ["18px", "18px"],
      scheme: "light",
      placeholder: "rgba(37, 68, 113, 0.6)",
      shadow: "none",
    });
    const paste = page.locator("section button", { hasText: "Sign in" });
    const buttonLook = () =>
      paste.evaluate((el) => [
        el.disabled,
        getComputedStyle(el).opacity,
        getComputedStyle(el).paddingLeft,
      ]);
    assert.deepEqual(await buttonLook(), [true, "0.4", "18px"]);
    await h.screenshot(page, "account-waiting-paste");

    await field.fill("   ");
    assert.deepEqual((await buttonLook()).slice(0, 2), [true, "0.4"]);
    await field.fill("https://velmor.app/callback?accessToken=a");
    assert.deepEqual((await buttonLook()).slice(0, 2), [false, "1"]);
    assert.match(
      await field.evaluate((el) => getComputedStyle(el).boxShadow),
      /rgb\(38, 103, 200\) 0px 0px 0px 1px inset/,
    );
    await field.press("Enter");
    await page.getByText("That doesn't look like the sign-in link.", { exact: false }).waitFor();
    s = await section(page);
    assert.equal(
      s.rows.at(-1).text,
      "That doesn't look like the sign-in link. Use the “Copy link” button on the browser page.",
    );
    assert.equal(await field.inputValue(), "https://velmor.app/callback?accessToken=a");
    await h.screenshot(page, "account-waiting-paste-error");

    const link = `velmor://auth/callback?accessToken=${freshToken()}&refreshToken=r1`;
    await field.fill(`  ${link}\n`);
    await paste.click();
    await page.getByText("rider@example.com").waitFor();
    s = await section(page);
    assert.deepEqual(
      s.rows.map((r) => r.parts.map((p) => p.text)),
      [["rider@example.com", "Sign out"]],
    );
    const file = await page.evaluate(() => window.__account.file);
    assert.deepEqual(Object.keys(file), ["accessToken", "refreshToken", "email"]);
    assert.equal(file.email, "rider@example.com");
    const restored = await page.evaluate(() =>
      window.__fakeBridge.emitted.filter((e) => e.event === "auth-restored"),
    );
    assert.deepEqual(restored, [{ target: "hud", event: "auth-restored", payload: {} }]);
    assert.deepEqual(h.errors(page), []);
    await page.context().close();
  });

  it("signed in: the e-mail cut with an ellipsis and Sign out at the row's right", async () => {
    const email = "a.rider.with.a.rather.long.address@cycling-club.example.com";
    const page = await open({
      file: { accessToken: freshToken(), refreshToken: "r1", email },
    });
    await page.getByText("Sign out").waitFor();
    const s = await section(page);
    assert.equal(s.rows.length, 1);
    const row = s.rows[0];
    assert.equal(row.box.h, 52);
    const [mail, signOut] = row.parts;
    assert.deepEqual([mail.font, mail.color], ["500 17px/20.4px", "rgb(255, 255, 255)"]);
    assert.deepEqual(
      [signOut.text, signOut.font, signOut.color],
      ["Sign out", "500 15px/15px", "rgba(255, 255, 255, 0.45)"],
    );
    near(mail.box.x, 24 + 18, "e-mail x");
    near(signOut.box.x - (mail.box.x + mail.box.w), 12, "e-mail to Sign out");
    near(signOut.box.x + signOut.box.w, 440 - 24 - 18, "Sign out's right edge");
    const cut = await page
      .getByText(email)
      .evaluate((el) => [
        getComputedStyle(el).textOverflow,
        getComputedStyle(el).whiteSpace,
        el.scrollWidth > el.clientWidth,
      ]);
    assert.deepEqual(cut, ["ellipsis", "nowrap", true]);
    assertColumn(s);
    await h.screenshot(page, "account-signed-in");

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__account.file), {});
    assert.deepEqual(h.errors(page), []);
    await page.context().close();
  });
});
