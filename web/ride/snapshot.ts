// The whole replacements of the ride snapshot and its send rule. The start value is
// `startSnapshot` of the records module; the controller makes every other change key by key.

import {
  startSnapshot,
  type RideSnapshot,
  type RideTransport,
  type SparklineSample,
} from "../shared/records";

/**
 * The value after a ride stop: every record null, no messages, `rideState` "stopped", the samples
 * of the ride that ended kept. `transport` and `feedStale` are written by the send that follows.
 */
export function stopSnapshot(samples: SparklineSample[]): RideSnapshot {
  return { ...startSnapshot(), rideState: "stopped", sparkline: samples };
}

/** The value after an inactive answer while no ride is shown: the answer's state, nothing else. */
export function clearedSnapshot(
  rideState: string | null,
  samples: SparklineSample[],
): RideSnapshot {
  return { ...startSnapshot(), rideState, sparkline: samples };
}

/** The send rule: the three keys that are current in every snapshot that goes out. */
export function writeSendKeys(
  snapshot: RideSnapshot,
  samples: SparklineSample[],
  transport: RideTransport,
  feedStale: boolean,
): RideSnapshot {
  snapshot.sparkline = samples;
  snapshot.transport = transport;
  snapshot.feedStale = feedStale;
  return snapshot;
}
