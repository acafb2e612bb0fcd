// The footer's version line: empty until the account load has ended, then "v" and the version
// (the label style draws it upper case), empty while no version is known.
export function versionLine(loading: boolean, version: string | null): string {
  return loading || !version ? "" : `v${version}`;
}
