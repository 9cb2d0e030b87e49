// Long work on the page's thread as a generator that yields between small steps, so it can run at once
// (tests, small inputs) or a slice at a time with the thread let go between slices: a library of
// 100,000 games would otherwise keep the window from painting and answering input for seconds.

export type Steps<T> = Generator<void, T, void>;

/** Runs `steps` to the end at once. */
export function runNow<T>(steps: Steps<T>): T {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

// A new task, after the timers, input and frames already waiting.
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Runs `steps` in slices of about `sliceMs` milliseconds, letting the thread go between them. */
export async function runInSlices<T>(steps: Steps<T>, sliceMs = 32): Promise<T> {
  let until = performance.now() + sliceMs;
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
    if (performance.now() < until) continue;
    await nextTask();
    until = performance.now() + sliceMs;
  }
}

/** How many elements a step handles between yields. */
export const stepSize = 1024;

/** A stable merge sort of a copy of `items` by `compare`, yielding every `stepSize` elements placed. */
export function* sortSteps<T>(items: readonly T[], compare: (a: T, b: T) => number): Steps<T[]> {
  const n = items.length;
  let from = items.slice();
  // Runs sorted by the engine first, each a step.
  for (let lo = 0; lo < n; lo += stepSize) {
    const run = from.slice(lo, lo + stepSize).sort(compare);
    for (let i = 0; i < run.length; i++) from[lo + i] = run[i]!;
    yield;
  }
  let to = new Array<T>(n);
  for (let width = stepSize; width < n; width *= 2) {
    for (let lo = 0; lo < n; lo += 2 * width) {
      const mid = Math.min(lo + width, n);
      const hi = Math.min(lo + 2 * width, n);
      let i = lo;
      let j = mid;
      let k = lo;
      // The left one first on a tie: equal elements keep their order.
      while (i < mid && j < hi) {
        to[k++] = compare(from[j]!, from[i]!) < 0 ? from[j++]! : from[i++]!;
        if (k % stepSize === 0) yield;
      }
      while (i < mid) to[k++] = from[i++]!;
      while (j < hi) to[k++] = from[j++]!;
    }
    [from, to] = [to, from];
    yield;
  }
  return from;
}
