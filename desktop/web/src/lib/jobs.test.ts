import { describe, expect, it } from 'vitest';
import type { Job, ProgressSnapshot } from './host/records';
import { jobDetail, jobPercent, jobStatusText, moveTarget, ProgressTeller, queueLead, toKibPerSecond, toMegabytesText } from './jobs';

const snap = (over: Partial<ProgressSnapshot> = {}): ProgressSnapshot => ({
  phase: 'downloading',
  bytesDone: 1.2e9,
  bytesTotal: 3.4e9,
  bytesPerSecond: 5.1e6,
  etaSeconds: 431,
  ...over,
});
const job = (status: Job['status'], progress: ProgressSnapshot | null = null, id = 1): Pick<Job, 'id' | 'status' | 'progress'> => ({
  id,
  status,
  progress,
});

describe('speed conversions', () => {
  it.each([
    [1, 977],
    [2.5, 2441],
    [0.1, 98],
    [10000, 9765625],
    [0.0001, 1],
  ])('%s MB/s is %i KiB/s', (mb, kib) => expect(toKibPerSecond(mb)).toBe(kib));

  it.each([
    [977, '1'],
    [1465, '1.5'],
    [98, '0.1'],
  ])('%i KiB/s reads %s MB/s', (kib, text) => expect(toMegabytesText(kib)).toBe(text));
});

describe('job texts', () => {
  it.each([
    [job('done'), 100],
    [job('running', snap({ bytesTotal: 0 })), null],
    [job('running'), null],
    [job('running', snap({ bytesDone: 5e9 })), 100],
    [job('running', snap({ bytesDone: 499, bytesTotal: 1000 })), 49.9],
  ])('percent of %o is %s', (j, percent) => expect(jobPercent(j)).toBe(percent));

  it.each([
    [job('running', snap()), '1.2 GB of 3.4 GB · 5.1 MB/s · about 7 min left'],
    [job('running', snap({ bytesPerSecond: 0 })), '1.2 GB of 3.4 GB'],
    [job('paused', snap()), '1.2 GB of 3.4 GB'],
    [job('running'), ''],
  ])('detail of %o', (j, text) => expect(jobDetail(j)).toBe(text));

  it.each([
    [job('queued'), 'Waiting'],
    [job('running'), 'Working'],
    [job('running', snap({ phase: 'verifying' })), 'Checking files'],
    [job('running', snap({ phase: 'uninstalling' })), 'Removing'],
  ])('status of %o is %s', (j, text) => expect(jobStatusText(j)).toBe(text));

  it.each([
    [[], 'Nothing is downloading.'],
    [[job('running'), job('paused'), job('queued')], '3 in the queue, 1 downloading now, some paused.'],
    [[job('queued')], '1 in the queue.'],
  ])('lead for %o', (jobs, text) => expect(queueLead(jobs)).toBe(text));
});

describe('moveTarget', () => {
  // Finished jobs stand anywhere in the native queue.
  const queue = [job('done', null, 1), job('queued', null, 2), job('failed', null, 4), job('queued', null, 3)];
  it.each([
    [2, 1, { position: 3, place: 2, count: 2 }],
    [3, -1, { position: 1, place: 1, count: 2 }],
    [2, -1, null],
    [3, 1, null],
    [1, 1, null],
  ] as const)('job %i by %i', (id, direction, want) => expect(moveTarget(queue, id, direction)).toEqual(want));
});

describe('ProgressTeller', () => {
  it('tells a pause and a resume at the same step, and the next job of the game afresh', () => {
    const teller = new ProgressTeller();
    const at = (status: Job['status'], done: number, id = 1) => teller.tell(job(status, snap({ bytesDone: done, bytesTotal: 100 }), id), 'T');
    expect([at('running', 45), at('paused', 45), at('running', 45), at('running', 44), at('running', 52)]).toEqual([
      'T: Downloading, 40%',
      'T: Paused, 40%',
      'T: Downloading, 40%',
      'T: Downloading, 40%',
      'T: Downloading, 50%',
    ]);
    expect(teller.tell(job('running', snap({ bytesDone: 60, bytesTotal: 100 })), 'T', true)).toBe('T: Downloading, 50%');
    expect(at('running', 10, 2)).toBe('T: Downloading, 10%');
  });
});
