import { describe, expect, it } from 'vitest';
import {
  clampText,
  detectPlatform,
  formatAgo,
  formatBytes,
  formatDate,
  formatDateTime,
  formatMegabytes,
  formatPlaytime,
  formatRate,
  formatTimeLeft,
  pickPlatform,
  platformFamilies,
  titleFromSlug,
} from './format';
import { withoutOsCodes } from './format';

// The unit run is pinned to Asia/Kolkata (UTC+05:30, see vite.config.ts), so a date that is
// written in UTC instead of local time shows up as a wrong day or hour.
it('runs in the pinned time zone', () => {
  expect(new Date(0).getTimezoneOffset()).toBe(-330);
});

const missing = undefined as unknown as number;

describe('formatBytes', () => {
  it.each([
    [0, '0 bytes'],
    [1, '1 byte'],
    [1.4, '1 bytes'],
    [999.5, '1000 bytes'],
    [1049, '1 KB'],
    [1050, '1.1 KB'],
    [99_950, '100 KB'],
    [999_500, '1000 KB'],
    [1_234_567, '1.2 MB'],
    [123_456_789, '123 MB'],
    [5_000_000_000_000_000, '5000 TB'],
    [-1, '—'],
    [missing, '—'],
    [null as unknown as number, '—'],
    [Infinity, '—'],
    [NaN, '—'],
  ])('%s gives %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

describe('formatRate', () => {
  it.each([
    [1_234_567, '1.2 MB/s'],
    [1, '1 byte/s'],
    [0, '—'],
    [-5, '—'],
    [missing, '—'],
  ])('%s gives %s', (n, text) => expect(formatRate(n)).toBe(text));
});

describe('formatTimeLeft', () => {
  it.each([
    [89, 'about 1 min left'],
    [90, 'about 2 min left'],
    [3570, 'about 1 h left'],
    [5400, 'about 1 h 30 min left'],
    [7199, 'about 2 h left'],
    [59.9, 'less than a minute left'],
    [0, 'less than a minute left'],
    [-1, 'working out time left'],
    [missing, 'working out time left'],
    [Infinity, 'working out time left'],
  ])('%s gives %s', (s, text) => expect(formatTimeLeft(s)).toBe(text));
});

describe('formatPlaytime', () => {
  it.each([
    [59, 'Less than a minute'],
    [119, '1 min'],
    [3660, '1 h 1 min'],
    [3600, '1 h'],
    [359_940, '99 h 59 min'],
    [360_000, '100 h'],
    [363_600, '101 h'],
    [0, 'Not played yet'],
    [missing, 'Not played yet'],
    [-30, 'Not played yet'],
  ])('%s gives %s', (s, text) => expect(formatPlaytime(s)).toBe(text));
});

describe('dates', () => {
  it.each([
    ['2025-03-05T08:35:00Z', '5 Mar 2025', '5 Mar 2025, 14:05'],
    // 20:00 UTC on 4 September is already the 5th in the pinned zone.
    ['2025-09-04T20:00:00Z', '5 Sept 2025', '5 Sept 2025, 01:30'],
    ['2024-12-31T18:29:59.999Z', '31 Dec 2024', '31 Dec 2024, 23:59'],
    [Date.UTC(2025, 0, 1, 0, 0), '1 Jan 2025', '1 Jan 2025, 05:30'],
    ['not a date', '—', '—'],
    ['', '—', '—'],
    [null, '—', '—'],
    [undefined, '—', '—'],
  ])('%s', (time, date, dateTime) => {
    expect(formatDate(time)).toBe(date);
    expect(formatDateTime(time)).toBe(dateTime);
  });

  it('agrees with the en-GB month names of this engine', () => {
    const intl = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });
    for (let month = 0; month < 12; month++) {
      const time = new Date(2025, month, 5, 12);
      expect(formatDate(time.getTime())).toBe(intl.format(time));
    }
  });
});

describe('formatAgo', () => {
  const now = Date.parse('2025-06-15T12:00:00Z');
  const ago = (seconds: number) => now - seconds * 1000;
  it.each([
    ['59 s', ago(59), 'just now'],
    ['90 s', ago(90), '1 min ago'],
    ['59 min 59 s', ago(3599), '59 min ago'],
    ['1 h', ago(3600), '1 h ago'],
    ['23 h 59 min', ago(86_399), '23 h ago'],
    ['36 h', ago(36 * 3600), 'yesterday'],
    ['2 days', ago(2 * 86_400), '2 days ago'],
    ['29 days', ago(29 * 86_400), '29 days ago'],
    ['30 days', ago(30 * 86_400), '16 May 2025'],
    ['one hour ahead', ago(-3600), 'just now'],
    ['a time text', '2025-06-15T11:00:00Z', '1 h ago'],
    ['not a date', 'nonsense', 'never'],
    ['empty', '', 'never'],
    ['missing', undefined, 'never'],
  ])('%s', (_label, time, text) => expect(formatAgo(time, now)).toBe(text));

  it('takes the current time by default', () => {
    expect(formatAgo(Date.now() - 5000)).toBe('just now');
  });
});

describe('titleFromSlug', () => {
  it.each([
    ['my-cool_game', 'My cool game'],
    ['--space__-race--', 'Space race'],
    ['already Titled', 'Already Titled'],
    ['---', '---'],
    ['_', '_'],
  ])('%s gives %s', (slug, title) => expect(titleFromSlug(slug)).toBe(title));
});

describe('formatMegabytes', () => {
  it.each([
    [512, '512 MB'],
    [1023, '1023 MB'],
    [1024, '1 GB'],
    [1536, '1.5 GB'],
    [1075, '1 GB'],
    [1076, '1.1 GB'],
    [0, '—'],
    [-1, '—'],
    [missing, '—'],
  ])('%s gives %s', (mb, text) => expect(formatMegabytes(mb)).toBe(text));
});

describe('platforms', () => {
  it.each([
    [['macos-arm64', 'macos-x64', 'windows-x64'], ['macOS', 'Windows']],
    [['linux-x64', 'windows-x64', 'linux-x64'], ['Linux', 'Windows']],
    [['windows-x64', 'freebsd-x64'], ['Windows', '']],
    [[], []],
  ])('families of %j', (ids, labels) => expect(platformFamilies(ids)).toEqual(labels));

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'windows-x64'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'macos-arm64'],
    ['something mac os x something', 'macos-arm64'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux-x64'],
    ['', 'linux-x64'],
  ])('detects %s', (ua, id) => expect(detectPlatform(ua)).toBe(id));

  it('detects from the page itself by default', () => {
    expect(detectPlatform()).toBe(detectPlatform(navigator.userAgent));
  });

  it.each([
    [['windows-x64', 'linux-x64'], 'linux-x64', 'linux-x64'],
    [['macos-x64'], 'macos-arm64', 'macos-x64'],
    [['windows-x64', 'macos-arm64', 'macos-x64'], 'macos-x64', 'macos-x64'],
    [['windows-x64', 'macos-arm64'], 'macos-x64', 'macos-arm64'],
    [['windows-x64'], 'macos-arm64', null],
    [['linux-x64'], 'windows-x64', null],
    [[], 'linux-x64', null],
  ])('picks from %j on %s', (offered, mine, picked) => expect(pickPlatform(offered, mine)).toBe(picked));
});

describe('clampText', () => {
  it.each([
    ['short enough', 'Hollow Pines', 12, 'Hollow Pines'],
    ['cut, the space before the cut dropped', 'Hollow Pines', 7, 'Hollow…'],
    ['whole characters: a pair of UTF-16 units stays together', '🌲🌲🌲🌲', 2, '🌲🌲…'],
    ['longer in units, not in characters', '🌲🌲', 2, '🌲🌲'],
  ])('%s', (_, text, limit, want) => {
    expect(clampText(text, limit)).toBe(want);
  });

  it('cuts a megabyte without reading all of it', () => {
    const out = clampText('x'.repeat(1_000_000), 200);
    expect(out).toHaveLength(201);
  });
});

describe('withoutOsCodes', () => {
  it.each([
    ["Couldn't save the settings. Read-only file system (os error 30)", "Couldn't save the settings. The disk is read-only"],
    ['No space left on device (os error 28)', 'The disk is full'],
    ["The game couldn't be started: Permission denied (os error 13)", "The game couldn't be started: Permission denied"],
    ['a helper is missing (No such file or directory (os error 2))', 'a helper is missing (No such file or directory)'],
    ['The game exited with code 1.', 'The game exited with code 1.'],
    // System texts hold marks of every kind: the number never comes through.
    ['Input/output error (os error 5)', 'Input/output error'],
    ["Couldn't read /home/p/save.dat: Input/output error (os error 5)", "Couldn't read /home/p/save.dat: Input/output error"],
    ['read failed: input/output error (os error 5)', 'read failed: input/output error'],
    ['Disk [sdb1]: No space left on device (os error 28).', 'Disk [sdb1]: The disk is full.'],
    ['Resource busy, try again (EAGAIN #11) (os error 11); and (os error 7)', 'Resource busy, try again (EAGAIN #11); and'],
  ])('%s', (text, want) => {
    expect(withoutOsCodes(text)).toBe(want);
  });
});
