// Every number, size, duration, date and platform the page shows is worded here, so one value
// reads the same everywhere. A value that can't be shown becomes "—" or a fixed word.
import type { PlatformId } from './host/records';

const dash = '—';
const sizeUnits = ['bytes', 'KB', 'MB', 'GB', 'TB'] as const;

// en-GB short month names. A fixed table keeps every web engine and ICU version in step.
const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sept', 'Oct', 'Nov', 'Dec'];

export type Time = string | number | null | undefined;

function isCount(n: unknown): n is number {
  return typeof n === 'number' && Number.isFinite(n);
}

// One decimal, halves up, without a trailing ".0". Taking `whole / divisor` in one step keeps
// the decimal halves exact (99,950 bytes is 999.5 tenths of a KB, not 999.4999…).
function oneDecimal(whole: number, divisor: number): string {
  return String(Math.round((whole * 10) / divisor) / 10);
}

export function formatBytes(n: number | null | undefined): string {
  if (!isCount(n) || n < 0) return dash;
  if (n < 1000) {
    const whole = Math.round(n);
    return `${whole} ${n === 1 ? 'byte' : 'bytes'}`;
  }
  let unit = 0;
  let divisor = 1;
  while (n / divisor >= 1000 && unit < sizeUnits.length - 1) {
    divisor *= 1000;
    unit += 1;
  }
  const value = n / divisor;
  const text = value >= 100 ? String(Math.round(value)) : oneDecimal(n, divisor);
  return `${text} ${sizeUnits[unit]}`;
}

export function formatRate(n: number | null | undefined): string {
  return isCount(n) && n > 0 ? `${formatBytes(n)}/s` : dash;
}

export function formatTimeLeft(s: number | null | undefined): string {
  if (!isCount(s) || s < 0) return 'working out time left';
  if (s < 60) return 'less than a minute left';
  const m = Math.round(s / 60);
  if (m < 60) return `about ${m} min left`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `about ${h} h left` : `about ${h} h ${r} min left`;
}

export function formatPlaytime(s: number | null | undefined): string {
  if (!isCount(s) || s < 60) return isCount(s) && s > 0 ? 'Less than a minute' : 'Not played yet';
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r !== 0 && h < 100 ? `${h} h ${r} min` : `${h} h`;
}

function parseTime(time: Time): Date | null {
  if (time === null || time === undefined || time === '') return null;
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? null : date;
}

function dateText(date: Date): string {
  return `${date.getDate()} ${months[date.getMonth()]} ${date.getFullYear()}`;
}

/** "5 Mar 2025", in the computer's time zone. */
export function formatDate(time: Time): string {
  const date = parseTime(time);
  return date ? dateText(date) : dash;
}

/** "5 Mar 2025, 14:05", in the computer's time zone. */
export function formatDateTime(time: Time): string {
  const date = parseTime(time);
  if (!date) return dash;
  const hh = String(date.getHours()).padStart(2, '0');
  const mm = String(date.getMinutes()).padStart(2, '0');
  return `${dateText(date)}, ${hh}:${mm}`;
}

export function formatAgo(time: Time, now: number = Date.now()): string {
  const date = parseTime(time);
  if (!date) return 'never';
  const seconds = Math.max(0, (now - date.getTime()) / 1000);
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)} h ago`;
  const days = Math.floor(seconds / 86_400);
  if (days === 1) return 'yesterday';
  if (days < 30) return `${days} days ago`;
  return dateText(date);
}

/** Longest game or news title shown, in characters: the server's texts are shown as they come, and a
 *  title of a megabyte would make a control hundreds of thousands of pixels tall. */
export const titleLimit = 200;
/** Longest store pitch (a game's short text) shown. */
export const pitchLimit = 300;

/** `text` up to `limit` characters (whole code points), ended with "…" when cut. */
export function clampText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let end = 0;
  let n = 0;
  for (const ch of text) {
    if (n === limit) return `${text.slice(0, end).trimEnd()}…`;
    end += ch.length;
    n += 1;
  }
  return text;
}

export function titleFromSlug(slug: string): string {
  const words = slug.replace(/[-_]+/g, ' ').trim();
  if (words === '') return slug;
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** Megabytes as the server gives them in system requirements; GB from 1024 on. */
export function formatMegabytes(mb: number | null | undefined): string {
  if (!isCount(mb) || !(mb > 0)) return dash;
  if (mb < 1024) return `${mb} MB`;
  return `${oneDecimal(mb, 1024)} GB`;
}

export const platformNames: Readonly<Record<PlatformId, string>> = Object.freeze({
  'linux-x64': 'Linux',
  'windows-x64': 'Windows',
  'macos-arm64': 'macOS (Apple silicon)',
  'macos-x64': 'macOS (Intel)',
});

export function platformFamilies(ids: readonly string[]): string[] {
  const families: string[] = [];
  for (const id of ids) {
    const family = id.startsWith('macos') ? 'macOS' : (platformNames[id as PlatformId] ?? '');
    if (!families.includes(family)) families.push(family);
  }
  return families;
}

export function detectPlatform(userAgent: string = globalThis.navigator?.userAgent ?? ''): PlatformId {
  const ua = userAgent.toLowerCase();
  if (ua.includes('windows')) return 'windows-x64';
  // Every Mac is taken to be Apple silicon; pickPlatform falls back to an Intel build.
  if (ua.includes('mac os x') || ua.includes('macintosh')) return 'macos-arm64';
  return 'linux-x64';
}

export function pickPlatform(offered: readonly string[], mine: string = detectPlatform()): string | null {
  if (offered.includes(mine)) return mine;
  if (mine.startsWith('macos')) return offered.find((id) => id.startsWith('macos')) ?? null;
  return null;
}

// The system's words for an error, as the launcher passes them on, end in "(os error N)": the page says
// the few a player can act on in its own words and drops the number from the rest.
const osWords: Record<number, string> = {
  28: 'The disk is full',
  30: 'The disk is read-only',
  122: 'The disk quota is used up',
};

/** `text` with every "{system words} (os error N)" told in words, and no "(os error N)" left in it
 *  whatever marks the system's words hold. */
export function withoutOsCodes(text: string): string {
  return text
    .replace(/([A-Z][^.:;()\n]*?) \(os error (\d+)\)/g, (_, said: string, code: string) => osWords[Number(code)] ?? said)
    .replace(/ ?\(os error -?\d+\)/g, '');
}
