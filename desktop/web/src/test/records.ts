// Records the views' tests share.
import type { AccountStatus } from '../lib/host/records';

/** Signed in and online. */
export const signedIn: AccountStatus = {
  signedIn: true,
  person: null,
  online: true,
  offlineMode: false,
  serverReachable: true,
  tokenStore: 'memory',
  issuer: 'https://id.example',
  deviceId: 'd',
};
