// Keeps one failing child from taking the HUD down with it. A child that throws while drawing
// draws nothing until one of `resetKeys` changes (the next snapshot's records), then gets
// another chance. The keys must be stable between redraws of the same snapshot.

import { Component, type ComponentChildren } from "preact";

interface GuardProps {
  resetKeys: readonly unknown[];
  children: ComponentChildren;
}

interface GuardState {
  failedKeys: readonly unknown[] | null;
}

function sameKeys(a: readonly unknown[], b: readonly unknown[]): boolean {
  return a.length === b.length && a.every((v, i) => Object.is(v, b[i]));
}

export class Guard extends Component<GuardProps, GuardState> {
  state: GuardState = { failedKeys: null };

  componentDidCatch(): void {
    this.setState({ failedKeys: this.props.resetKeys });
  }

  render() {
    const failed = this.state.failedKeys;
    if (failed !== null && sameKeys(failed, this.props.resetKeys)) return null;
    return this.props.children;
  }
}
