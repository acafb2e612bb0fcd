// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../shared/bridge.fake";
import packageJson from "../package.json?raw";
import { SettingsPage } from "./settings-page";

/** The application version as web/package.json sets it: what the host's version query answers. */
const VERSION: string = JSON.parse(packageJson).version;

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

let fake: FakeBridge;
/** One per "plugin:updater|check" call, in order; the test settles them. */
let checks: Deferred<unknown>[];
let downloads: Deferred<null>[];
let switchCalls: Deferred<null>[];

beforeEach(() => {
  checks = [];
  downloads = [];
  switchCalls = [];
  const pending =
    <T,>(list: Deferred<T>[]) =>
    () => {
      const d = deferred<T>();
      list.push(d);
      return d.promise;
    };
  fake = installFakeBridge({
    label: "settings",
    commands: {
      "plugin:autostart|is_enabled": () => false,
      "plugin:autostart|enable": pending(switchCalls),
      "plugin:autostart|disable": pending(switchCalls),
      "plugin:app|version": () => VERSION,
      "plugin:updater|check": pending(checks),
      "plugin:updater|download_and_install": pending(downloads),
      "plugin:process|restart": () => null,
      // The account load reads "auth.json": no rider is signed in.
      "plugin:store|load": () => 1,
      "plugin:store|get": () => [null, false],
    },
  });
});
afterEach(() => {
  cleanup();
  fake.uninstall();
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

async function mount() {
  const view = render(<SettingsPage />);
  await flush();
  return view;
}

async function hostEvent(event: string, payload: unknown = null) {
  await act(() => fake.emit(event, payload));
  await flush();
}

async function settle<T>(d: Deferred<T>, outcome: { value: T } | { error: unknown }) {
  if ("value" in outcome) d.resolve(outcome.value);
  else d.reject(outcome.error);
  await flush();
}

const offer = (rid: number, version = "0.5.0") => ({
  value: { rid, version, currentVersion: VERSION, notes: "", pubDate: "" },
});

/** What the footer shows above the version line. */
function footer(): string {
  const el = document.querySelector("footer")!;
  if (el.querySelector("button")) return el.querySelector("button")!.textContent!;
  const rows = [...el.children].slice(0, -1).map((c) => c.textContent);
  return rows.join("|");
}

const checkCount = () => fake.calls.filter((c) => c.cmd === "plugin:updater|check").length;

describe("mount", () => {
  it("runs the account load, then the version and the update flow, then says it is ready", async () => {
    await mount();
    expect(fake.calls.map((c) => [c.cmd, c.args.event ?? c.args.key])).toEqual([
      ["plugin:store|load", undefined],
      ["plugin:app|version", undefined],
      ["plugin:updater|check", undefined],
      ["plugin:event|listen", "window://focus"],
      ["plugin:event|listen", "recheck-update"],
      ["plugin:event|listen", "deep-link://new-url"],
      ["plugin:event|listen", "oauth-tokens"],
      ["plugin:event|listen", "oauth-loopback-ended"],
      ["plugin:store|get", "accessToken"],
      ["plugin:store|get", "refreshToken"],
      ["plugin:store|get", "email"],
      ["plugin:autostart|is_enabled", undefined],
    ]);
    expect(typeof window.__handleDeepLink).toBe("function");
    expect(fake.listeners("window://focus")[0].target).toBe("settings");
    expect(fake.isReady).toBe(true);
    expect(document.querySelector("footer")!.textContent).toBe(`v${VERSION}`);
  });

  it("checks once per focus gained and per recheck-update, and stops listening at unmount", async () => {
    const view = await mount();
    await hostEvent("window://focus");
    await hostEvent("window://blur");
    await hostEvent("window://focus");
    await hostEvent("recheck-update", {});
    await hostEvent("recheck-update", "anything");
    expect(checkCount()).toBe(5);
    view.unmount();
    // Effect clean-ups run after the next paint.
    await act(() => new Promise((r) => setTimeout(r, 100)));
    expect(fake.listeners()).toEqual([]);
    expect("__handleDeepLink" in window).toBe(false);
    await hostEvent("window://focus");
    expect(checkCount()).toBe(5);
  });
});

describe("update footer", () => {
  it("shows only the version line when nothing newer is offered, before and after a check", async () => {
    await mount();
    expect(footer()).toBe("");
    await settle(checks[0], { value: null });
    expect(footer()).toBe("");
  });

  it("shows a failed check until the next focus; that check's outcome shows then", async () => {
    await mount();
    await settle(checks[0], { error: "Could not resolve host" });
    expect(footer()).toBe("Update failed");
    await hostEvent("window://focus");
    expect(footer()).toBe("");
    await settle(checks[1], offer(1));
    expect(footer()).toBe("Update and restart");
  });

  it("says why an offer can never be installed here, in place of its button", async () => {
    await mount();
    const why = "cannot write to the folder of the executable (/usr/bin): Permission denied";
    await settle(checks[0], { value: { ...offer(1).value, cannotInstall: why } });
    expect(footer()).toBe(`Update failed: ${why}`);
    await hostEvent("window://focus");
    await settle(checks[1], { error: "timed out" });
    expect(footer()).toBe("Update failed");
  });

  it("keeps an offer while a later check runs or fails; drops it when one finds nothing", async () => {
    await mount();
    await settle(checks[0], offer(1));
    await hostEvent("window://focus");
    expect(footer()).toBe("Update and restart");
    await settle(checks[1], { error: "timed out" });
    expect(footer()).toBe("Update and restart");
    await hostEvent("recheck-update", {});
    await settle(checks[2], { value: null });
    expect(footer()).toBe("");
  });

  it("keeps a download through a running or failed check; a new offer replaces it", async () => {
    await mount();
    await settle(checks[0], offer(1));
    fireEvent.click(screen.getByText("Update and restart"));
    await flush();
    expect(footer()).toBe("Downloading update");
    await hostEvent("window://focus");
    await settle(checks[1], { error: "timed out" });
    expect(footer()).toBe("Downloading update");
    await hostEvent("window://focus");
    await settle(checks[2], offer(2, "0.5.1"));
    expect(footer()).toBe("Update and restart");
    // The button installs the newest offer; the older download's failure still shows.
    fireEvent.click(screen.getByText("Update and restart"));
    await flush();
    const installs = fake.calls.filter((c) => c.cmd === "plugin:updater|download_and_install");
    expect(installs.map((c) => c.args)).toEqual([{ rid: 1 }, { rid: 2 }]);
    await settle(downloads[0], { error: "signature does not match the file" });
    expect(footer()).toBe("Update failed");
  });

  it("restarts once the download has installed", async () => {
    await mount();
    await settle(checks[0], offer(1));
    fireEvent.click(screen.getByText("Update and restart"));
    await flush();
    expect(fake.calls.some((c) => c.cmd === "plugin:process|restart")).toBe(false);
    await settle(downloads[0], { value: null });
    expect(fake.calls.filter((c) => c.cmd === "plugin:process|restart")).toHaveLength(1);
    expect(footer()).toBe("Downloading update");
  });
});

describe("launch-on-login switch", () => {
  const toggle = () => screen.getByRole("switch");
  const checked = () => toggle().getAttribute("aria-checked");
  const ENABLE = "plugin:autostart|enable";
  const DISABLE = "plugin:autostart|disable";
  const asked = () => fake.calls.map((c) => c.cmd).filter((c) => c === ENABLE || c === DISABLE);

  it("starts off, shows is_enabled, and flips once for two clicks during one call", async () => {
    fake.commands["plugin:autostart|is_enabled"] = () => true;
    render(<SettingsPage />);
    expect(checked()).toBe("false");
    await flush();
    expect(checked()).toBe("true");
    fireEvent.click(toggle());
    fireEvent.click(toggle());
    await flush();
    expect(asked()).toEqual([DISABLE, DISABLE]);
    expect(checked()).toBe("true");
    await settle(switchCalls[0], { value: null });
    await settle(switchCalls[1], { value: null });
    expect(checked()).toBe("false");
  });

  it("stays off when enable fails, and a later click asks enable again", async () => {
    await mount();
    fireEvent.click(toggle());
    await flush();
    await settle(switchCalls[0], { error: "cannot write the autostart entry" });
    expect(checked()).toBe("false");
    fireEvent.click(toggle());
    await flush();
    await settle(switchCalls[1], { value: null });
    expect(checked()).toBe("true");
    expect(asked()).toEqual([ENABLE, ENABLE]);
  });

  it("stays off when is_enabled fails, and the version line still shows", async () => {
    fake.commands["plugin:autostart|is_enabled"] = () => Promise.reject("no entry");
    await mount();
    expect(checked()).toBe("false");
    expect(document.querySelector("footer")!.textContent).toBe(`v${VERSION}`);
  });
});
