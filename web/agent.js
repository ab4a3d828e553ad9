// The page's side of the automation agent. At every load the page registers a channel with the host
// (agent_listen); the host sends each request of an outside client on it, and the page answers every
// request exactly once through agent_respond, naming it by its id. This build has no dashboards and no
// tools, so `info` describes the window and every `call` is refused.

const host = window.__OMBRIX__;

// The agent API version that this page speaks; the console side compares it with its own.
const API_VERSION = 2;
// The JSON-RPC code of a failure that is not the caller's fault.
const SERVER_ERROR = -32000;

function info() {
  const page = globalThis.ombrixPage;
  const source = page && typeof page.source === 'function' ? page.source() : null;
  return { apiVersion: API_VERSION, dashboard: null, source: source ?? null };
}

// The answer to one request: the arguments of agent_respond besides its id.
function answerOf(request) {
  if (request.method === 'info') return { result: info() };
  const name = typeof request.name === 'string' ? request.name : 'that command';
  return { error: { code: SERVER_ERROR, message: `This window can't run ${name} in this build` } };
}

function respond(request) {
  let answer;
  try {
    answer = answerOf(request);
  } catch (error) {
    // The request still gets its one answer, so its client does not wait for ever.
    answer = { error: { code: SERVER_ERROR, message: String(error && error.message ? error.message : error) } };
  }
  return host.core.invoke('agent_respond', { id: request.id, ...answer });
}

if (host) {
  // The handler does not wait for the answer to go out, so a slow answer never holds up the requests
  // behind it on the channel.
  const channel = new host.core.Channel((request) => {
    respond(request).catch((error) => console.error('agent_respond failed:', error));
  });
  host.core.invoke('agent_listen', { channel }).catch((error) => console.error('agent_listen failed:', error));
}
