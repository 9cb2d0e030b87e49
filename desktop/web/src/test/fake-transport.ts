// A host for unit tests: records every call, answers from a table, delivers emitted events.
import type { HostTransport } from '../lib/host/transport';

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeTransport implements HostTransport {
  calls: [string, Record<string, unknown>][] = [];
  unlistened: string[] = [];
  answers = new Map<string, Answer>();
  refuseListen = new Set<string>();
  #listeners = new Map<number, { name: string; callback: (payload: unknown) => void }>();
  #nextId = 1;

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push([name, args]);
    const answer = this.answers.get(name);
    if (!answer) return Promise.resolve(null);
    try {
      return Promise.resolve(answer(args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(name: string, callback: (payload: unknown) => void): Promise<() => void> {
    if (this.refuseListen.has(name)) return Promise.reject(`event.listen not allowed: ${name}`);
    const id = this.#nextId++;
    this.#listeners.set(id, { name, callback });
    return Promise.resolve(() => {
      this.#listeners.delete(id);
      this.unlistened.push(name);
    });
  }

  emit(name: string, payload: unknown): void {
    for (const l of [...this.#listeners.values()]) {
      if (l.name === name) l.callback(structuredClone(payload));
    }
  }
}
