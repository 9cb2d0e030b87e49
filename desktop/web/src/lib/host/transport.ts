// The one seam between the page and the native side. The window layer injects a page script
// that defines `window.__TARVEL__`; tests put a fake in its place with `setTransport`.

export interface HostTransport {
  /** Resolves with the command's JSON answer; rejects with an error record or a plain text. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Calls `callback` with each event's payload (the emitted JSON, no envelope). Resolves with a
   * function that stops the callback at once and drops the subscription on the native side.
   */
  listen(name: string, callback: (payload: unknown) => void): Promise<() => void | Promise<void>>;
}

declare global {
  interface Window {
    __TARVEL__?: HostTransport;
  }
}

const missingHost = 'The launcher window is not connected to the launcher.';

let override: HostTransport | null = null;

/** Replaces the injected host (tests); `null` goes back to the injected one. */
export function setTransport(transport: HostTransport | null): void {
  override = transport;
}

// Looked up on every call: the injected script may define the host after this module loads.
function host(): HostTransport | null {
  if (override) return override;
  return (typeof window !== 'undefined' && window.__TARVEL__) || null;
}

export function transportInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  const h = host();
  return h ? h.invoke(name, args) : Promise.reject(missingHost);
}

export function transportListen(
  name: string,
  callback: (payload: unknown) => void,
): Promise<() => void | Promise<void>> {
  const h = host();
  return h ? h.listen(name, callback) : Promise.reject(missingHost);
}
