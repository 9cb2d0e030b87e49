import { describe, expect, it } from 'vitest';
import { jobErrorText, jobFailureText } from './job-errors';

describe('jobErrorText', () => {
  // What the downloads plugin answers to a refused job command, as it words it.
  it.each([
    [{ code: 'already-queued', message: 'a job for this game is already queued' }, 'Another job for this game is waiting in Downloads. Try again once it has finished.'],
    [{ code: 'not-installed', message: 'game is not installed' }, "It isn't installed on this computer any more."],
    [{ code: 'unsupported-platform', message: 'platform not supported' }, "The launcher can't install games on this kind of computer."],
    [{ code: 'library', message: '/mnt/x is not a library' }, "The launcher couldn't use the library folder. Check your library folders in Settings."],
    [{ code: 'library', message: 'no library folder; add one first' }, 'There is no library folder yet. Add one in Settings.'],
    [{ code: 'io', message: 'io: No space left on device' }, "The launcher couldn't save its list of downloads on this computer. Check that the disk has free space and try again."],
    [{ code: 'starting', message: 'the launcher is still starting' }, 'The launcher is still starting. Try again in a moment.'],
    [{ code: 'job-not-found', message: 'job not found' }, "That download isn't in the list any more."],
    [{ code: 'manifest-rejected', message: 'manifest rejected: invalid-version at version' }, "The game's files from the store didn't pass the launcher's checks, so nothing was installed. Try again later."],
    // Unknown words: a text that is no sentence is never shown; one that is, is.
    [{ code: 'text', message: 'invalid args `gameSlug` for command `enqueue_install`' }, 'Something went wrong. Try again.'],
    ['Command plugin:downloads|enqueue_install not allowed by ACL', 'Something went wrong. Try again.'],
    [{ code: 'constructor', message: '' }, 'Something went wrong. Try again.'],
    [{ code: 'busy', message: 'Another job runs.' }, 'Another job runs.'],
  ])('%o', (error, text) => expect(jobErrorText(error)).toBe(text));
});

describe('jobFailureText', () => {
  // A failed job's text is shown on the downloads page as it comes, in the page's words where it has them.
  it.each([
    ['Input/output error (os error 5)', 'Input/output error'],
    ['manifest rejected: invalid-version at version', "The game's files from the store didn't pass the launcher's checks, so nothing was installed. Try again later."],
    ['The store stopped answering.', 'The store stopped answering.'],
  ])('%s', (text, want) => expect(jobFailureText(text)).toBe(want));
});
