import { describe, expect, it } from "vitest";
import {
  EMPTY_BOOK,
  applyDeadline,
  takeEvents,
  toastDeadlines,
  toastKey,
  type ToastBook,
} from "./toasts";

const m = (elapsedSeconds: number, message: string) => ({ elapsedSeconds, message });
const ids = (b: ToastBook) => b.toasts.map((t) => t.id);

/** Feeds the lists in order, one second apart. */
function feed(...lists: unknown[]): ToastBook {
  return lists.reduce<ToastBook>((b, list, i) => takeEvents(b, list, i * 1000), EMPTY_BOOK);
}

describe("toast key", () => {
  it.each([
    [3, m(1250, "Great work"), "3:1250:Great work"],
    [0, m(12.5, "Go"), "0:12.5:Go"],
  ])("%s %o → %s", (i, e, key) => expect(toastKey(i, e)).toBe(key));
});

describe("taking in events lists", () => {
  const a = m(10, "A");
  const b = m(20, "B");
  const c = m(30, "C");
  it.each<[string, unknown[][], string[]]>([
    ["the same list twice shows once", [[a], [a]], ["0:10:A"]],
    [
      "same text elsewhere or at another time shows again",
      [[a], [a, m(10, "A")], [m(11, "A")]],
      ["0:10:A", "1:10:A", "0:11:A"],
    ],
    [
      "a list that grows at its end shows only the new ones",
      [[a], [a, b], [a, b, c]],
      ["0:10:A", "1:20:B", "2:30:C"],
    ],
    [
      "losing the first message moves, and reshows, the others",
      [
        [a, b, c],
        [b, c],
      ],
      ["0:10:A", "1:20:B", "2:30:C", "0:20:B", "1:30:C"],
    ],
    ["an empty list forgets every key", [[a], [], [a]], ["0:10:A", "0:10:A"]],
    ["several new ones come in list order", [[a, b, c]], ["0:10:A", "1:20:B", "2:30:C"]],
    ["entries that are not objects are skipped", [[null, 3, a]], ["2:10:A"]],
    [
      "an entry whose message or ride time is an object is skipped, the others show",
      [
        [
          a,
          { elapsedSeconds: 15, message: { toString: "<b>obj</b>" } },
          { elapsedSeconds: 16, message: {} },
          { elapsedSeconds: { toString: "x" }, message: "D" },
          { elapsedSeconds: 17, message: ["E"] },
          b,
        ],
      ],
      ["0:10:A", "5:20:B"],
    ],
  ])("%s", (_name, lists, expected) => expect(ids(feed(...lists))).toEqual(expected));

  it("returns the same book when nothing is new, and keeps shown toasts across an empty list", () => {
    const one = takeEvents(EMPTY_BOOK, [a], 0);
    expect(takeEvents(one, [a], 5)).toBe(one);
    const emptied = takeEvents(one, [], 5);
    expect(emptied.toasts).toBe(one.toasts);
    expect(emptied.seen.size).toBe(0);
    expect(takeEvents(EMPTY_BOOK, "not a list", 0)).toBe(EMPTY_BOOK);
  });

  it("keeps a message as text", () => {
    const book = takeEvents(
      EMPTY_BOOK,
      [{ elapsedSeconds: 1, message: "<img src=x onerror=alert(1)>" }],
      0,
    );
    expect(book.toasts[0].message).toBe("<img src=x onerror=alert(1)>");
  });
});

describe("toast deadlines", () => {
  it("counts fade and removal from each toast's appearance, never moving one", () => {
    const book = feed([m(1, "A")]); // appeared at 0
    expect(toastDeadlines(book.toasts, 29_900)).toEqual([
      { id: "0:1:A", kind: "fade", delay: 100 },
      { id: "0:1:A", kind: "remove", delay: 1_100 },
    ]);
    const fading = applyDeadline(book.toasts, { id: "0:1:A", kind: "fade" });
    expect(toastDeadlines(fading, 30_000)).toEqual([{ id: "0:1:A", kind: "remove", delay: 1_000 }]);
    expect(toastDeadlines(book.toasts, 40_000).map((d) => d.delay)).toEqual([0, 0]);
  });

  it("fades and removes every toast with the key: a key back while still shown runs out with the first", () => {
    const book = feed([m(1, "A")], [], [m(1, "A")]);
    expect(ids(book)).toEqual(["0:1:A", "0:1:A"]);
    const faded = applyDeadline(book.toasts, { id: "0:1:A", kind: "fade" });
    expect(faded.map((t) => t.fading)).toEqual([true, true]);
    expect(applyDeadline(faded, { id: "0:1:A", kind: "remove" })).toEqual([]);
  });
});
