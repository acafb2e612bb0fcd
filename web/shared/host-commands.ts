import { invoke } from "./bridge";

// The host's own commands. Each answers null, except start_oauth_loopback, which answers the
// loopback port or rejects with the error's text. A missing or mistyped argument rejects.

export const showHud = () => invoke<null>("show_hud");
export const hideHud = () => invoke<null>("hide_hud");
export const showSettings = () => invoke<null>("show_settings");
export const startPollTimer = (intervalMs: number) =>
  invoke<null>("start_poll_timer", { intervalMs });
export const stopPollTimer = () => invoke<null>("stop_poll_timer");
export const preventSleep = () => invoke<null>("prevent_sleep");
export const allowSleep = () => invoke<null>("allow_sleep");
export const connectWs = (ip: string, port: number, code: string) =>
  invoke<null>("connect_ws", { ip, port, code });
export const disconnectWs = () => invoke<null>("disconnect_ws");
export const startOauthLoopback = () => invoke<number>("start_oauth_loopback");
