// The account fields of the settings page, which the sign-in flows write and the account section
// draws. A plain observable record: no UI library here.

export interface AccountFields {
  /** The "email" the last account load read; signed in while it is a non-empty text. */
  readonly email: string | null;
  /** A browser sign-in was started and its tokens are awaited. */
  readonly waiting: boolean;
  /** The waiting state offers the paste box (the last start of a sign-in got no loopback port). */
  readonly pasteBox: boolean;
  readonly pasteText: string;
  /** The message of the error row; none shows no row. */
  readonly error: string | null;
}

export const START_FIELDS: AccountFields = {
  email: null,
  waiting: false,
  pasteBox: false,
  pasteText: "",
  error: null,
};

export type SectionState = "signed-in" | "waiting" | "signed-out";

/** The section's state, chosen in this order: signed in, waiting, signed out. */
export function sectionState(fields: AccountFields): SectionState {
  if (fields.email) return "signed-in";
  if (fields.waiting) return "waiting";
  return "signed-out";
}

export class AccountState {
  private fields: AccountFields = START_FIELDS;
  private readonly listeners = new Set<(fields: AccountFields) => void>();

  get(): AccountFields {
    return this.fields;
  }

  update(patch: Partial<AccountFields>): void {
    this.fields = { ...this.fields, ...patch };
    for (const fn of [...this.listeners]) fn(this.fields);
  }

  /** Calls `fn` with the fields after every update; returns the remover. */
  subscribe(fn: (fields: AccountFields) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}
