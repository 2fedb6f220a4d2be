// Time limits as timers can hold them. setTimeout takes at most 2^31-1 ms
// and fires after 1 ms for anything longer, so a long limit is cut to that
// (about 24.8 days) and one that is not finite means none.

export const LONGEST_TIMER_MS = 2_147_483_647;

/** The delay to give setTimeout for a limit, or undefined for no timer at all. */
export function timerDelay(limitMs: number): number | undefined {
  if (!Number.isFinite(limitMs)) return undefined;
  return Math.min(Math.max(limitMs, 0), LONGEST_TIMER_MS);
}
