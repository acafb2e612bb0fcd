// The launch-on-login switch's click. Pure: the launch-at-login extension comes in as a service.

export interface LaunchAtLogin {
  enable(): Promise<void>;
  disable(): Promise<void>;
}

/**
 * One click, decided from `shown`, the flag as the switch shows it at the click. The call comes
 * first; the flag flips (through `set`) only once it has succeeded, so while it runs the switch
 * keeps the old state, and a second click meanwhile asks the same call again and flips the flag
 * to the same value. A failure changes nothing, shows nothing and is not retried.
 */
export async function toggleLaunchOnLogin(
  shown: boolean,
  ext: LaunchAtLogin,
  set: (on: boolean) => void,
): Promise<void> {
  try {
    await (shown ? ext.disable() : ext.enable());
  } catch {
    return;
  }
  set(!shown);
}
