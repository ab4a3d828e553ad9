// Runs the program's commands, and a few actions of the page itself, at a test's request. The test
// reaches the page the way an agent reaches a window: through the window's agent socket. Every `call`
// carries {command, args} and is answered with {ok: value} or {error: text}; a command named
// "page:<action>" runs one of the actions below instead of a command of the program.
(() => {
  const host = window.__OMBRIX__;
  // This document's own mark: a document restored from the back/forward cache still has it.
  const mark = Math.random().toString(36).slice(2);
  let restored = false;
  window.addEventListener('pageshow', (event) => { if (event.persisted) restored = true; });
  // Where the page goes once the call that asked for it has been answered.
  let next = null;
  // Calls that went by a request of the app scheme rather than through the web process extension.
  let schemeCalls = 0;
  const plainFetch = window.fetch;
  window.fetch = function (resource, options) {
    if (String(resource).includes('/__ombrix_ipc__/')) schemeCalls++;
    return plainFetch.call(this, resource, options);
  };

  const { describe } = agentLoop;

  const actions = {
    // Which document this is, since when it loads, and how many calls went by the app scheme.
    page: () => ({ mark, restored, loadedAt: performance.timeOrigin, schemeCalls }),
    go: ({ url }) => { next = url; return true; },
    // `count` calls at once, all with one body of `size` bytes: how many answered, and the errors.
    burst: async ({ count, size, command, headers }) => {
      const body = new Uint8Array(size);
      for (let i = 0; i < size; i++) body[i] = (i * 7) & 0xff;
      const calls = [];
      for (let i = 0; i < count; i++) calls.push(host.core.invoke(command, body, { headers }));
      const errors = {};
      let answered = 0;
      for (const outcome of await Promise.allSettled(calls)) {
        if (outcome.status === 'fulfilled') answered++;
        else errors[describe(outcome.reason)] = (errors[describe(outcome.reason)] || 0) + 1;
      }
      return { answered, errors };
    },
    // Never answers: a request in flight for as long as the page lives.
    hang: () => new Promise(() => {}),
  };

  function run({ command, args = {} }) {
    return agentLoop.outcome(() => (command.startsWith('page:') ? actions[command.slice(5)](args) : host.core.invoke(command, args)));
  }

  // The page goes where it was asked to only after the answer has left.
  function leave() {
    if (next === null) return;
    const url = next;
    next = null;
    location.href = url;
  }

  agentLoop.serve(run, { answered: leave });
})();
