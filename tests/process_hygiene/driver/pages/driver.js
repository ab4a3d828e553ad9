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

  function run({ command, args = {}, channels = [], body, headers }) {
    if (command === 'events') return { ok: seen };
    for (const name of channels) args[name] = new host.core.Channel(() => {});
    return agentLoop.outcome(() =>
      body === undefined
        ? host.core.invoke(command, args)
        : host.core.invoke(command, new TextEncoder().encode(body), { headers }),
    );
  }

  const listening = ['simulator-started', 'simulator-exited'].map((event) =>
    host.event.listen(event, (e) => seen.push({ event, payload: e.payload })),
  );
  agentLoop.serve(run, { ready: Promise.all(listening), name: 'driver' });
})();
