// Runs the program's commands at a test's request, so that a test can drive the real program as its
// web interface would. The test reaches the page the way an agent reaches a window: through the
// window's agent socket. Every `call` carries in its arguments the command to run ({command, args,
// channels}: the argument names that take a channel; or {command, body, headers} for a command that
// takes a raw body, sent as the UTF-8 bytes of the text `body`) and is answered with {ok: value} or
// {error: text}; an answer of raw bytes comes back as {ok: {bytes: <their length>}}. The command
// `events`, the driver's own, answers the simulator's events the page has received so far:
// [{event, payload}], oldest first.
(() => {
  const host = window.__OMBRIX__;
  const seen = [];

  const describe = (error) => (error && typeof error === 'object' ? JSON.stringify(error) : String(error));

  async function run(request) {
    const { command, args = {}, channels = [], body, headers } = request.args || {};
    if (command === 'events') return { ok: seen };
    for (const name of channels) args[name] = new host.core.Channel(() => {});
    try {
      const value =
        body === undefined
          ? await host.core.invoke(command, args)
          : await host.core.invoke(command, new TextEncoder().encode(body), { headers });
      return { ok: value instanceof ArrayBuffer ? { bytes: value.byteLength } : value ?? null };
    } catch (error) {
      return { error: describe(error) };
    }
  }

  async function respond(request) {
    const result = request.method === 'info' ? { apiVersion: 2, dashboard: null, source: null } : await run(request);
    await host.core.invoke('agent_respond', { id: request.id, result });
  }

  const requests = new host.core.Channel((request) => {
    respond(request).catch((error) => console.error('agent_respond failed:', error));
  });
  const listening = ['simulator-started', 'simulator-exited'].map((event) =>
    host.event.listen(event, (e) => seen.push({ event, payload: e.payload })),
  );
  Promise.all(listening)
    .then(() => host.core.invoke('plugin:window|show'))
    .then(() => host.core.invoke('agent_listen', { channel: requests }))
    .catch((error) => console.error('driver start failed:', error));
})();
