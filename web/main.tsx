import { render } from "preact";
import { HudView } from "./hud/hud-view";
import { SettingsPage } from "./settings/settings-page";

// Read once per page load; the choice of view is never made again. Only the exact path "/hud"
// gets the HUD view: "/settings", "/", "/hud/" and "/HUD" all get the settings page.
const path = window.location.pathname;

function App() {
  return path === "/hud" ? <HudView /> : <SettingsPage />;
}

// Preact has no strict-checks wrapper (its checks live in the separate debug module, which the
// release build leaves out), so the app root is rendered plainly: each effect runs once.
const root = document.getElementById("root");
if (root) render(<App />, root);
