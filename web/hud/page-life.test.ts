import { expect, it } from "vitest";
import { startSnapshot, type TrainerData } from "../shared/records";
import { PageLife } from "./page-life";
import { readSnapshot } from "./view-model";

const td = (over: Partial<TrainerData>): TrainerData => ({ elapsedSeconds: 1, ...over });

it.each<[string, TrainerData[], number | null, number | null]>([
  [
    "the first FTP and FTHR stay",
    [td({ ftp: 260, fthr: 170 }), td({ ftp: 300, fthr: 180 })],
    260,
    170,
  ],
  ["an FTP from the target", [td({ ftp: 0, targetPower: 180, targetPct: 75 })], 240, null],
  [
    "a zero target latches nothing: a later FTP is taken",
    [td({ targetPower: 0, targetPct: 50 }), td({ ftp: 250 })],
    250,
    null,
  ],
  ["an FTHR of 0 waits for one above 0", [td({ fthr: 0 }), td({ fthr: 165 })], null, 165],
])("the page latches: %s", (_what, samples, ftp, fthr) => {
  const life = new PageLife();
  for (const trainerData of samples) life.take(readSnapshot({ ...startSnapshot(), trainerData }));
  expect([life.ftp, life.fthr]).toEqual([ftp, fthr]);
});
