// The content security policy the launcher sends with its page, built the way the window layer
// builds it: the release directives, with the script bundle's SHA-256 added to script-src.
import { createHash } from 'node:crypto';

export const releasePolicy = {
  'base-uri': "'none'",
  'connect-src': 'ipc: http://ipc.localhost',
  'default-src': "'none'",
  'font-src': "'self'",
  'form-action': "'none'",
  'frame-src': "'none'",
  'img-src': "'self' data: blob: https:",
  'object-src': "'none'",
  'script-src': "'self'",
  'style-src': "'self'",
};

export function scriptHashSource(bundle) {
  return `'sha256-${createHash('sha256').update(bundle).digest('base64')}'`;
}

export function policyHeader(bundleHashSource) {
  return Object.entries(releasePolicy)
    .map(([name, sources]) => `${name} ${name === 'script-src' ? `${sources} ${bundleHashSource}` : sources}`)
    .join('; ');
}
