// Page-unique ids for what one graph instance defines (gradients, clip paths, filters), so two
// instances on one page never resolve each other's references.

import { useState } from "preact/hooks";

let counter = 0;

/** A stable id for the life of the calling component, unique on the page. */
export function useInstanceId(prefix: string): string {
  const [id] = useState(() => `${prefix}-${++counter}`);
  return id;
}
