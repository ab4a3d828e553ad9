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

  // How many of the calls answered, and their errors by text with how many times each came.
  const settled = async (calls) => {
    const errors = {};
    let answered = 0;
    for (const outcome of await Promise.allSettled(calls)) {
      if (outcome.status === 'fulfilled') answered++;
      else errors[describe(outcome.reason)] = (errors[describe(outcome.reason)] || 0) + 1;
    }
    return { answered, errors };
  };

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
      return settled(calls);
    },
    // `count` calls with raw bodies of `size` bytes, all made with one array whose first byte is set to
    // the call's number before it is made and changed again after the last: call i saves its body as
    // `${folder}/body-${i}`, which must hold the bytes as they were when the call was made.
    changing: async ({ count, size, folder }) => {
      const body = new Uint8Array(size);
      const calls = [];
      for (let i = 0; i < count; i++) {
        body[0] = i;
        calls.push(host.core.invoke('save_live_export', body, { headers: { path: btoa(`${folder}/body-${i}`) } }));
      }
      body[0] = 255;
      return settled(calls);
    },
    // `count` calls of one command at once, each with `args`: how many answered, the bytes of their raw
    // answers, how many of those differ from the test pattern (when `pattern`), and the errors. Each
    // answer is looked at as it arrives and then let go, so the page never holds them all.
    calls: async ({ count, command, args = {}, pattern = false }) => {
      const seen = { answered: 0, bytes: 0, bad: 0, errors: {} };
      // Byte p of a pattern file is (p * 7 + (p >>> 13)) & 255; every 61st byte and the last are compared.
      const whole = (buffer) => {
        const bytes = new Uint8Array(buffer);
        const wrong = (p) => bytes[p] !== ((p * 7 + (p >>> 13)) & 255);
        for (let p = 0; p < bytes.length; p += 61) if (wrong(p)) return false;
        return bytes.length === 0 || !wrong(bytes.length - 1);
      };
      const one = () => host.core.invoke(command, args).then(
        (value) => {
          seen.answered++;
          if (!(value instanceof ArrayBuffer)) return;
          seen.bytes += value.byteLength;
          if (pattern && !whole(value)) seen.bad++;
        },
        (error) => { seen.errors[describe(error)] = (seen.errors[describe(error)] || 0) + 1; });
      await Promise.all(Array.from({ length: count }, one));
      return seen;
    },
    // `count` calls of `command`, each with a raw body of `size` bytes when `size` is given, else with
    // `args` (where `onEvent` is "channel", a new channel in its place); then the page goes to
    // `awayUrl`, an outside page that comes back with history.back(). Once this document is back: how
    // the calls settled within `waitMs`, how many are still pending, and how long after the return the
    // last one settled.
    away: async ({ count = 1, command, args = {}, size = null, headers = {}, awayUrl, waitMs = 30000 }) => {
      const body = size === null ? null : new Uint8Array(size);
      const argsOf = () => (args.onEvent === 'channel' ? { ...args, onEvent: new host.core.Channel(() => {}) } : args);
      const errors = {};
      let answered = 0, settled = 0, lastAt = 0;
      const calls = [];
      for (let i = 0; i < count; i++) {
        const call = body ? host.core.invoke(command, body, { headers }) : host.core.invoke(command, argsOf());
        calls.push(call.then(() => { answered++; }, (error) => { errors[describe(error)] = (errors[describe(error)] || 0) + 1; })
          .finally(() => { settled++; lastAt = performance.now(); }));
      }
      const back = new Promise((resolve) => {
        window.addEventListener('pageshow', (event) => { if (event.persisted) resolve(performance.now()); });
      });
      location.href = awayUrl;
      const returnedAt = await back;
      await Promise.race([Promise.all(calls), new Promise((resolve) => setTimeout(resolve, waitMs))]);
      return { answered, errors, pending: count - settled, settledMs: settled === count ? Math.max(0, lastAt - returnedAt) : null };
    },
    // Runs `command` with `args`, and keeps the page busy for `busyMs` before it takes the answer.
    busy: async ({ command, args = {}, busyMs }) => {
      const call = host.core.invoke(command, args);
      const until = Date.now() + busyMs;
      while (Date.now() < until) { /* the page is busy */ }
      return call;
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
