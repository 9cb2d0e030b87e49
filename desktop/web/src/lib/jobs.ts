// The words and numbers of a download job, shared by the downloads page and the library pages.
import { formatBytes, formatRate, formatTimeLeft } from './format';
import type { Job } from './host/records';

const kindLabels: Record<string, string> = {
  install: 'Install',
  update: 'Update',
  repair: 'Check and repair',
  uninstall: 'Uninstall',
};

const statusTexts: Record<string, string> = {
  queued: 'Waiting',
  paused: 'Paused',
  done: 'Done',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

const phaseTexts: Record<string, string> = {
  preparing: 'Getting ready',
  downloading: 'Downloading',
  verifying: 'Checking files',
  installing: 'Installing',
  uninstalling: 'Removing',
};

/** The key a job's progress is told under. */
export const jobKey = (id: number): string => `job:${id}`;

export function jobKindLabel(job: Pick<Job, 'kind'>): string {
  return kindLabels[job.kind] ?? job.kind;
}

export function jobStatusText(job: Pick<Job, 'status' | 'progress'>): string {
  return statusTexts[job.status] ?? phaseTexts[job.progress?.phase ?? ''] ?? 'Working';
}

/** 0 to 100, or null while the size isn't known (a finished job counts as whole). */
export function jobPercent(job: Pick<Job, 'status' | 'progress'>): number | null {
  const p = job.progress;
  if (!p || !p.bytesTotal) return job.status === 'done' ? 100 : null;
  return Math.min(100, Math.max(0, (p.bytesDone / p.bytesTotal) * 100));
}

// The order of a run's phases: a later phase is news, an earlier one a late answer.
const phaseRanks: Record<string, number> = { preparing: 0, verifying: 1, downloading: 2, installing: 3, uninstalling: 3 };

/**
 * What a screen reader is told of one job's progress: "{title}: {status}, {tens}%", and only news:
 * each phase once and then each tenth of its percent, in order. A step earlier than the one told (a
 * queue answer asked before the last event), the same step again, or anything after the job's end was
 * said keeps the words told last; a change of status (paused, resumed, queued) is always told.
 */
export class ProgressTeller {
  #last: { id: number; status: string; rank: number; tens: number } | null = null;
  #text = '';

  /** The words for `job` as it is now; `title` as it stands in a sentence, `ended` once its end was said. */
  tell(job: Pick<Job, 'id' | 'status' | 'progress'>, title: string, ended = false): string {
    // Another job (the next one of the same game) starts afresh.
    if (this.#last?.id !== job.id) this.#last = null;
    if (ended && this.#last !== null) return this.#text;
    const percent = jobPercent(job);
    // A phase begins with no bytes counted and then 0 %: one step.
    const tens = percent === null ? 0 : Math.floor(percent / 10) * 10;
    const rank = phaseRanks[job.progress?.phase ?? ''] ?? 0;
    const last = this.#last;
    const news =
      last === null || last.status !== job.status || rank > last.rank || (rank === last.rank && tens > last.tens);
    if (news) {
      this.#last = { id: job.id, status: job.status, rank, tens };
      this.#text = `${title}: ${jobStatusText(job)}${percent === null ? '' : `, ${tens}%`}`;
    }
    return this.#text;
  }
}

export function jobDetail(job: Pick<Job, 'status' | 'progress'>): string {
  const p = job.progress;
  if (!p || !p.bytesTotal) return '';
  const parts = [`${formatBytes(p.bytesDone)} of ${formatBytes(p.bytesTotal)}`];
  if (job.status === 'running' && p.bytesPerSecond > 0) {
    parts.push(formatRate(p.bytesPerSecond), formatTimeLeft(p.etaSeconds));
  }
  return parts.join(' · ');
}

/** MB/s (1,000,000 bytes) to whole KiB/s, halves up, at least 1. */
export function toKibPerSecond(megabytes: number): number {
  return Math.max(1, Math.round((megabytes * 1_000_000) / 1024));
}

/** KiB/s to MB/s with one decimal, without a trailing ".0". */
export function toMegabytesText(kib: number): string {
  return String(Math.round((kib * 1024) / 100_000) / 10);
}

export const openStatuses: readonly string[] = ['queued', 'running', 'paused'];

export function queueLead(unfinished: readonly Pick<Job, 'status'>[]): string {
  if (unfinished.length === 0) return 'Nothing is downloading.';
  const running = unfinished.filter((j) => j.status === 'running').length;
  let text = `${unfinished.length} in the queue`;
  if (running > 0) text += `, ${running} downloading now`;
  if (unfinished.some((j) => j.status === 'paused')) text += ', some paused';
  return `${text}.`;
}

/**
 * Where the native queue must put a job to swap it with its unfinished neighbour: that neighbour's
 * index in the whole queue, finished jobs included. Null when there is no neighbour that way.
 */
export function moveTarget(
  queue: readonly Pick<Job, 'id' | 'status'>[],
  id: number,
  direction: -1 | 1,
): { position: number; place: number; count: number } | null {
  const unfinished = queue.filter((j) => openStatuses.includes(j.status));
  const i = unfinished.findIndex((j) => j.id === id);
  const t = i + direction;
  if (i < 0 || t < 0 || t >= unfinished.length) return null;
  return { position: queue.indexOf(unfinished[t]!), place: t + 1, count: unfinished.length };
}
