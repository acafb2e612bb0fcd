// Skips a redraw when no prop changed (shallow). Lets a clock tick redraw only the tile it
// feeds. Kept local rather than pulling in the compatibility layer, which hooks every vnode.

import { Component, h, type ComponentType, type FunctionComponent } from "preact";

export function shallowEqual(a: object, b: object): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    if (!Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]))
      return false;
  }
  return true;
}

export function memo<P extends object>(inner: FunctionComponent<P>): ComponentType<P> {
  class Memo extends Component<P> {
    shouldComponentUpdate(next: P): boolean {
      return !shallowEqual(this.props, next);
    }
    render() {
      return h(inner, this.props);
    }
  }
  return Memo as ComponentType<P>;
}
