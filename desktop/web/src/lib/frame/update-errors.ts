// The launcher update's failed state carries only a code word; the banner keeps a sentence for it that
// says what happened and what the user can do.

const sentences: Readonly<Record<string, string>> = {
  network: "The launcher couldn't reach the update server, or the connection stopped. Check your connection and try again.",
  server: 'The update server had a problem. Try again later.',
  untrusted: "The update isn't signed by Tarvel, so the launcher didn't use it. Try again later.",
  'wrong-target': 'The update server offered an update for another kind of computer. Try again later.',
  'not-newer': "The update server offered a version that isn't newer than this one. Try again later.",
  invalid: "The update server sent an update the launcher can't use. Try again later.",
  mismatch: "The download didn't match the signed update, so the launcher discarded it. Try again.",
  io: "The launcher couldn't save the update on this computer. Check that the disk has free space and try again.",
  busy: 'A game is running or a download is in progress. Try again when it has finished.',
  'package-managed': 'This launcher was installed from a package. Update it with your package manager.',
  unsupported: "This copy of the launcher can't update itself. Download the new version from the Tarvel website.",
  'nothing-to-install': 'The offered update changed while it downloaded. Try again.',
  'already-downloading': 'The update is already downloading. Wait for it to finish.',
};

const fallback = "The launcher update didn't work. Try again.";

/** The banner's lasting line for a failed update state's code word; never the bare word. */
export function updateErrorText(code: string | null): string {
  return (code !== null && Object.hasOwn(sentences, code) ? sentences[code] : undefined) ?? fallback;
}
