// A download job the launcher refused to queue, pause, resume, move or cancel, said as a sentence of the
// page: the downloads plugin answers a code word and a terse text of its own ("a job for this game is
// already queued", "job not found"), which is no sentence.
import { withoutOsCodes } from './format';
import { errorCode, errorMessage } from './host/errors';
import { toasts } from './toasts.svelte';

const sentences: Readonly<Record<string, string>> = {
  'already-queued': 'Another job for this game is waiting in Downloads. Try again once it has finished.',
  'not-installed': "It isn't installed on this computer any more.",
  'job-not-found': "That download isn't in the list any more.",
  'unsupported-platform': "The launcher can't install games on this kind of computer.",
  library: "The launcher couldn't use the library folder. Check your library folders in Settings.",
  io: "The launcher couldn't save its list of downloads on this computer. Check that the disk has free space and try again.",
  starting: 'The launcher is still starting. Try again in a moment.',
};

// A build the launcher refused: its check's own words (a code and a place in the manifest) mean nothing to
// a player. The launcher's text begins so whether it comes as a record or as a job's failure text.
const refusedBuild =
  "The game's files from the store didn't pass the launcher's checks, so nothing was installed. Try again later.";
const refusedBuildText = /^(install state unreadable: )?manifest rejected: /;

/** What a failed job's text from the launcher says, in the page's words where it has its own. */
export function jobFailureText(text: string): string {
  return refusedBuildText.test(text.trim()) ? refusedBuild : withoutOsCodes(text);
}

const noLibrary = 'There is no library folder yet. Add one in Settings.';
const fallback = 'Something went wrong. Try again.';

// A text that already reads as a sentence (a capital first, a stop last) is shown as it is.
const sentenceLike = /^[\p{Lu}\d"“'‘].*[.!?…]$/su;

/** What to say after "Couldn't install {title}." for a refused job command; never the plugin's bare text. */
export function jobErrorText(error: unknown): string {
  const code = errorCode(error);
  if (code === 'library' && errorMessage(error).startsWith('no library folder')) return noLibrary;
  if (code !== null && Object.hasOwn(sentences, code)) return sentences[code]!;
  if (code === 'manifest-rejected' || refusedBuildText.test(errorMessage(error).trim())) return refusedBuild;
  const message = errorMessage(error).trim();
  return sentenceLike.test(message) ? message : fallback;
}

/** Shows "{prefix} {sentence}" as an error toast, which stays until dismissed. */
export function toastJobError(prefix: string, error: unknown): number {
  return toasts.push(`${prefix} ${jobErrorText(error)}`, 'error');
}
