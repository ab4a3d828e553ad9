// The agent side of the test pages that drive the real program. A test reaches such a page the way an
// agent reaches a window: through the window's agent socket. `info` is answered as a window of this
// build answers it; each `call` goes to the page's own answer, and what that gives back is sent with
// agent_respond. A page loads this script before its own and starts it with agentLoop.serve().
window.agentLoop = (() => {
  const host = window.__OMBRIX__;

  // An error as the tests read it: an Error by its name and message, an object as JSON, else its text.
  const describe = (error) => {
    if (error instanceof Error) return error.name + ': ' + error.message;
    return error && typeof error === 'object' ? JSON.stringify(error) : String(error);
  };

  // Runs `run` (a command of the program or an action of the page) and answers {ok: value}, raw bytes
  // as {ok: {bytes: their length}}, or {error: text} when it fails or throws.
  async function outcome(run) {
    try {
      const value = await run();
      return { ok: value instanceof ArrayBuffer ? { bytes: value.byteLength } : value ?? null };
    } catch (error) {
      return { error: describe(error) };
    }
  }

  // Answers every `call` with `answer(args)` (its value, or what its promise gives), and runs
  // `answered()` once each answer is sent. The window is shown and starts listening once `ready` has
  // come; `name` tells the page apart in the console when the start fails.
  function serve(answer, { ready = Promise.resolve(), answered = () => {}, name = 'page' } = {}) {
    async function respond(request) {
      const result = request.method === 'info' ? { apiVersion: 2, dashboard: null, source: null } : await answer(request.args || {});
      await host.core.invoke('agent_respond', { id: request.id, result });
      answered();
    }

    const requests = new host.core.Channel((request) => {
      respond(request).catch((error) => console.error('agent_respond failed:', error));
    });
    Promise.resolve(ready)
      .then(() => host.core.invoke('plugin:window|show'))
      .then(() => host.core.invoke('agent_listen', { channel: requests }))
      .catch((error) => console.error(`${name} start failed:`, error));
  }

  return { describe, outcome, serve };
})();
