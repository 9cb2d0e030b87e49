// Records the views' tests share.
import type { AccountStatus, GameDetail, Job } from '../lib/host/records';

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
  signInReachable: true,
};

/** A running install of hollow-pines into /games, with `over` in place. */
export const job = (over: Partial<Job> = {}): Job => ({
  id: 1,
  kind: 'install',
  gameSlug: 'hollow-pines',
  library: '/games',
  channel: 'stable',
  platform: 'linux-x64',
  status: 'running',
  buildId: 'b1',
  error: null,
  report: null,
  progress: null,
  ...over,
});

/** The store's page of hollow-pines: free, no cloud saves. */
export const hollowPines: GameDetail = {
  id: 'g',
  slug: 'hollow-pines',
  title: 'Hollow Pines',
  short: 'A quiet forest mystery.',
  descriptionMd: 'Woods.',
  media: [],
  ageRating: { system: 'PEGI', rating: 12, descriptors: [] },
  systemRequirements: {},
  platforms: ['linux-x64'],
  price: { model: 'free', display: 'Free' },
  releasedAt: null,
  cloudSaves: { enabled: false, platforms: {} },
};
