// Stands in for the window layer's injected page script: `window.__TARVEL__` with invoke and
// listen. Answers come from a table per command name ({value}, {error}, or {hold} to keep the
// call pending until `release(name, answer)`; {value} and {error} with `ms` come that late, as from a
// busy command queue; a list answers each call with its next element, the last one for the rest);
// every call is recorded; `emit` hands an event's payload to its listeners as the window layer does.
// Also records every policy violation from the very start of the document, and the text of every
// toast shown (`toasts`): one that goes by itself is still found by a test that looks after it went.
// Runs inside the page (handed to addInitScript), so it must not use anything outside itself.
export function fakeHost(config) {
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
  });

  const toasts = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        for (const words of n.matches('.toast') ? [n.querySelector('.words')] : n.querySelectorAll('.toast .words')) {
          if (words) toasts.push(words.textContent);
        }
      }
    }
  }).observe(document, { subtree: true, childList: true });

  const answers = { ...(config && config.answers) };
  const calls = [];
  const listeners = new Map();
  const held = new Map();
  let nextId = 1;
  const copy = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

  window.__TARVEL__ = {
    invoke(name, args) {
      calls.push([name, copy(args)]);
      const listed = answers[name];
      const answer = Array.isArray(listed) ? (listed.length > 1 ? listed.shift() : listed[0]) : listed;
      if (!answer) return Promise.reject(`Command ${name} not allowed by ACL`);
      if ('hold' in answer) {
        return new Promise((resolve, reject) => {
          held.set(name, (a) => ('error' in a ? reject(copy(a.error)) : resolve(copy(a.value))));
        });
      }
      const settle = (resolve, reject) => ('error' in answer ? reject(copy(answer.error)) : resolve(copy(answer.value)));
      return new Promise((resolve, reject) => {
        if (answer.ms) setTimeout(() => settle(resolve, reject), answer.ms);
        else settle(resolve, reject);
      });
    },
    listen(name, callback) {
      const id = nextId++;
      listeners.set(id, { name, callback });
      calls.push(['plugin:event|listen', { event: name }]);
      return Promise.resolve(async () => {
        listeners.delete(id);
        calls.push(['plugin:event|unlisten', { event: name }]);
      });
    },
  };

  window.__fakeHost = {
    answers,
    calls,
    violations,
    toasts,
    held: (name) => held.has(name),
    release(name, answer) {
      const settle = held.get(name);
      held.delete(name);
      settle(answer);
    },
    listening: (name) => [...listeners.values()].filter((l) => l.name === name).length,
    emit(name, payload) {
      for (const l of [...listeners.values()]) {
        if (l.name === name) l.callback(copy(payload));
      }
    },
  };
}
