/*
 * Builds the JavaScript that gives a page of the application its side of IPC: calls to the host,
 * channels and events. A fixed template holds the behaviour; page_script() fills its four markers
 * for one window and appends the program's own lines. In the page, a call tries the extension
 * first, then a POST request, then the script-message handler; a route found not to work is left
 * for the rest of the document, while a call the extension refuses moves on alone. What the host
 * sends comes in through `__channel` and `__event`. The C++ side keeps no state between calls.
 */
#include "framework/page_script.hpp"

#include <nlohmann/json.hpp>

#include "framework/channel_flow.hpp"

namespace ombrix::framework {

namespace {

// The page side of IPC. Where the web process extension offers its entry point, calls go through it
// as user messages of the web view, and raw bodies and answers cross as memory files. Otherwise, or when
// the extension cannot reach the host (or refuses one call, which the host then judges for itself),
// calls go out as POST requests to the app origin's own IPC path
// (so no CORS is involved), with the invoke key in a header; when the request itself is refused, they go
// through the script-message handler instead. On those two routes large raw answers come as
// single-use tickets for the loopback side channel, fetched over parallel WebSockets into one
// ArrayBuffer.
constexpr std::string_view kScript = R"JS(
(function () {
  if (window.__OMBRIX__ || location.protocol !== 'ombrix:' || location.host !== 'localhost' || window.top !== window) return;
  const KEY = __OMBRIX_KEY__;
  const LABEL = __OMBRIX_LABEL__;
  const IPC = 'ombrix://localhost/__ombrix_ipc__/';
  const callbacks = new Map();
  const channels = new Map();
  // Each document numbers its callbacks and channels from a point of its own, so that a message for a
  // channel of a document that went away is not taken for one of this document's.
  let nextCallback = 1 + Math.floor(Math.random() * 0x3fffffff);
  let useMessages = false;
  // Defined by the web process extension, in the app origin's top frame only.
  const PIPE = (typeof window.__ombrix_pipe__ === 'object' && window.__ombrix_pipe__) || null;
  let usePipe = PIPE !== null;

  function registerCallback(fn) { const id = nextCallback++; callbacks.set(id, fn); return id; }

  function rawBody(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }

  // A part whose transfer was refused comes through the app's own scheme instead.
  async function plainPart(ticket) {
    const response = await fetch('ombrix://localhost/__ombrix_ticket__/' + ticket, { headers: { 'Ombrix-Invoke-Key': KEY } });
    if (!response.ok) throw 'the side channel refused a transfer';
    return response.arrayBuffer();
  }

  // One WebSocket per part: each part arrives as a single binary message.
  function openPart(port, ticket) {
    return new Promise((resolve) => {
      let socket;
      try { socket = new WebSocket('ws://127.0.0.1:' + port + '/' + ticket); } catch (e) { resolve(plainPart(ticket)); return; }
      socket.binaryType = 'arraybuffer';
      let data = null;
      socket.onmessage = (e) => { data = e.data; socket.close(); resolve(data); };
      socket.onclose = () => { if (data === null) resolve(plainPart(ticket)); };
    });
  }

  // A page opens at most this many transfers at once, well inside the side channel's connection
  // limit even when many large channel messages arrive together; the others wait for a free slot,
  // which a finished transfer hands straight to the next.
  const MAX_TRANSFERS = 32;
  let transfers = 0;
  const waiting = [];
  async function fetchPart(port, ticket) {
    if (transfers < MAX_TRANSFERS) transfers++;
    else await new Promise((resolve) => waiting.push(resolve));
    try {
      return await openPart(port, ticket);
    } finally {
      const next = waiting.shift();
      if (next) next(); else transfers--;
    }
  }

  async function fetchTickets(t) {
    if (t.parts.length === 1) return fetchPart(t.port, t.parts[0].ticket);
    const out = new Uint8Array(t.size);
    await Promise.all(t.parts.map(async (part) => {
      out.set(new Uint8Array(await fetchPart(t.port, part.ticket)), part.offset);
    }));
    return out.buffer;
  }

  // Answers the call's result; or undefined when the extension cannot reach the host, or REFUSED when
  // it would not carry this call: either way the call did not reach the host.
  const REFUSED = {};
  async function viaPipe(command, raw, args, headers) {
    const [text, buffer] = await new Promise((resolve) => PIPE.invoke(KEY, command,
      raw !== null ? null : JSON.stringify(args === undefined ? {} : args), raw, JSON.stringify(headers),
      (t, b) => resolve([t, b])));
    if (text === null) return buffer === 'refused' ? REFUSED : undefined;
    return { value: await readReply(JSON.parse(text), buffer) };
  }

  function readReply(reply, buffer) {
    if (reply.kind === 'error') throw reply.value;
    if (reply.kind === 'raw') return buffer !== undefined ? buffer : fromBase64(reply.value);
    if (reply.kind === 'ticket') return fetchTickets(reply.value);
    return reply.value;
  }

  async function viaMessages(command, raw, args, headers) {
    const message = { cmd: command, key: KEY, headers };
    if (raw) message.raw = toBase64(raw); else message.body = args === undefined ? {} : args;
    return readReply(JSON.parse(await window.webkit.messageHandlers.__ombrix_ipc__.postMessage(JSON.stringify(message))));
  }

  async function invoke(command, args = {}, options = {}) {
    const headers = {};
    const given = options && options.headers;
    if (given instanceof Headers) given.forEach((v, k) => { headers[k] = v; });
    else if (Array.isArray(given)) for (const [k, v] of given) headers[k] = v;
    else if (given) Object.assign(headers, given);
    const raw = rawBody(args);
    if (usePipe) {
      const answer = await viaPipe(command, raw, args, headers);
      if (answer === undefined) usePipe = false;
      else if (answer !== REFUSED) return answer.value;
    }
    if (!useMessages) {
      let response;
      try {
        response = await fetch(IPC + encodeURIComponent(command), {
          method: 'POST',
          body: raw !== null ? raw : JSON.stringify(args === undefined ? {} : args),
          headers: Object.assign({}, headers, {
            'Content-Type': raw !== null ? 'application/octet-stream' : 'application/json',
            'Ombrix-Invoke-Key': KEY,
          }),
        });
      } catch (e) {
        useMessages = true;
      }
      if (response) {
        const kind = response.headers.get('Ombrix-Answer');
        if (kind === 'raw') return response.arrayBuffer();
        const value = await response.json();
        if (kind === 'error') throw value;
        if (kind === 'ticket') return fetchTickets(value);
        return value;
      }
    }
    return viaMessages(command, raw, args, headers);
  }

  // The host keeps a channel's bytes in flight bounded; the page tells it what its callbacks have taken
  // every ACK_EVERY bytes, and that a channel failed, through a handler of its own that no queued work
  // stands in front of.
  const ACK_EVERY = __OMBRIX_ACK_EVERY__;
  function tellHost(text) {
    try { window.webkit.messageHandlers.__ombrix_flow__.postMessage(KEY + ' ' + text); } catch (e) { report(e); }
  }

  function report(error) {
    if (typeof window.reportError === 'function') window.reportError(error instanceof Error ? error : new Error(String(error)));
    else console.error(error);
  }

  class Channel {
    constructor(onmessage) {
      this.id = registerCallback(() => {});
      this.onmessage = onmessage || (() => {});
      // Called once with the reason when the stream ends because a message could not be taken.
      this.onerror = null;
      this._queue = Promise.resolve();
      this._taken = 0;
      this._seq = 0;
      this._ended = false;
      this._broken = false;
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }

  // A message that cannot be delivered ends its stream: nothing after it reaches onmessage, the
  // host's sender learns that the channel is closed, and the page hears why through onerror.
  function endChannel(channel, reason, tell) {
    if (channel._ended) return;
    channel._ended = true;
    if (tell) tellHost(channel.id + ' fail');
    if (typeof channel.onerror === 'function') {
      try { channel.onerror(reason); } catch (e) { report(e); }
    } else {
      report(new Error('channel ' + channel.id + ' ended: ' + String(reason)));
    }
  }

  function took(channel, cost) {
    channel._taken += cost;
    if (channel._taken >= ACK_EVERY) {
      tellHost(channel.id + ' ' + channel._taken);
      channel._taken = 0;
    }
  }

  // Every message carries its number on its channel, one more than the message before it. A message
  // that went missing or came out of order ends the stream with an error after what came before it:
  // a stream never goes on, or ends as done, without it.
  const OUT_OF_ORDER = 'a message of the channel went missing or came out of order';

  function deliverOne(id, seq, cost, message) {
    const channel = channels.get(id);
    if (!channel) {
      // Nobody here listens on it (the channel belonged to another document): its sender stops.
      if (cost !== -1) tellHost(id + ' fail');
      return;
    }
    // The host asks after the channels it knows when a document comes: this one is ours.
    if (cost === -2) return;
    if (channel._ended || channel._broken) return;
    if (cost < 0) {
      // The host ended the stream, in order after what it sent before.
      channel._queue = channel._queue.then(() => endChannel(channel, message.end, false));
      return;
    }
    if (seq !== channel._seq + 1) {
      channel._broken = true;
      tellHost(id + ' fail');
      channel._queue = channel._queue.then(() => endChannel(channel, OUT_OF_ORDER, false));
      return;
    }
    channel._seq = seq;
    // Ticket transfers start at once and finish in any order; the chain keeps the order in which
    // messages were sent, and a failed transfer is an outcome in that order, not a lost message.
    const value = message.tickets
      ? fetchTickets(message.tickets).then((data) => ({ data }), (error) => ({ error }))
      : Promise.resolve({ data: 'raw' in message ? fromBase64(message.raw) : message.json });
    channel._queue = channel._queue.then(async () => {
      if (channel._ended) return;
      const outcome = await value;
      if (channel._ended) return;
      if ('error' in outcome) {
        endChannel(channel, outcome.error, true);
        return;
      }
      // The page's own callback failing does not end the stream; it is reported like any handler's.
      try { channel.onmessage(outcome.data); } catch (e) { report(e); }
      took(channel, cost);
    });
  }

  // A batch of messages: [channel id, number on the channel, cost, message] each. Answers true, which
  // tells the host that this document took the batch.
  function deliverChannel(batch) {
    try {
      for (const [id, seq, cost, message] of batch) deliverOne(id, seq, cost, message);
    } catch (e) { report(e); }
    return true;
  }

  function deliverEvent(handler, event) {
    const fn = callbacks.get(handler);
    if (fn) fn(event);
  }

  const event = {
    async listen(name, handler, options = {}) {
      const id = registerCallback(handler);
      const eventId = await invoke('plugin:event|listen', { event: name, target: options.target || { kind: 'Any' }, handler: id });
      return async () => { callbacks.delete(id); await invoke('plugin:event|unlisten', { event: name, eventId }); };
    },
    async once(name, handler) {
      let stop;
      stop = await event.listen(name, (e) => { stop(); handler(e); });
      return stop;
    },
    emit(name, payload) { return invoke('plugin:event|emit', { event: name, payload }); },
    emitTo(target, name, payload) { return invoke('plugin:event|emit_to', { target, event: name, payload }); },
  };

  // The property itself can never be replaced; the object stays open only while the plugins' global
  // interfaces attach to it below, and is frozen before any script of the page runs.
  const global = {
    core: Object.freeze({ invoke, Channel, transformCallback: registerCallback }),
    event: Object.freeze(event),
    metadata: Object.freeze({ currentWindow: Object.freeze({ label: LABEL }) }),
    __channel: deliverChannel,
    __event: deliverEvent,
  };
  Object.defineProperty(window, '__OMBRIX__', { value: global, writable: false, configurable: false, enumerable: false });
  try {
__OMBRIX_INTERFACES__
  } finally {
    Object.freeze(global);
  }
})();
)JS";

// Puts `with` in place of the first `what` in the text and leaves later ones alone. That is enough
// while each marker stands once in the template; a marker used in a second place there would stay
// unfilled, so the script should read the value from its constant (KEY, LABEL, ACK_EVERY) instead.
void replace(std::string& text, std::string_view what, std::string_view with) {
    auto at = text.find(what);
    // The check is needed because std::string::replace throws out_of_range for npos. A missing
    // marker is passed over without an error, so a marker renamed in the template alone shows up
    // only in the page, as a name that nothing defines. The lengths may differ: with `"main"` for
    // the label, `const LABEL = __OMBRIX_LABEL__;` becomes `const LABEL = "main";`.
    if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

// Key and label go in as data, quoted and escaped; interfaces and lines go in as code, unchanged.
// All of it becomes one script text, so a syntax error in an interface or in the lines stops the
// whole script from parsing, IPC included, and no `try` in it can catch that. The interfaces run
// inside the template's function, before the global object is frozen; the lines run after that
// function has returned.
std::string page_script(std::string_view key, std::string_view label, std::string_view lines,
                        const std::vector<std::string>& interfaces) {
    // A copy, because filling the markers changes the text: the template keeps its markers for the
    // next window, which has a label of its own.
    std::string script(kScript);
    // dump() writes a complete JavaScript string literal, quotes included, which is why the
    // template has no quotes around the marker. It throws if the text isn't valid UTF-8. The page
    // sends the key along on all three routes and in front of each word to the flow handler. On
    // the POST route it is a header value, so it must hold only characters a header can carry:
    // otherwise fetch() fails and the page turns to script messages.
    replace(script, "__OMBRIX_KEY__", nlohmann::json(std::string(key)).dump());
    // Escaped like the key, so that a quote or backslash in a label can't end the literal early:
    // `a"b` goes in as `"a\"b"`. The page only reads it back, as `metadata.currentWindow.label`.
    replace(script, "__OMBRIX_LABEL__", nlohmann::json(std::string(label)).dump());
    // Goes in bare, as a number, since took() compares and adds with it. Taking it from
    // ChannelFlow keeps the page's reports in step with the host's credit. Were it 1000, messages
    // costing 600 and 500 would give one report of 1100 after the second, and the count would
    // start from 0 again; a smaller remainder stays unreported until more is taken.
    replace(script, "__OMBRIX_ACK_EVERY__", std::to_string(ChannelFlow::kAckEvery));
    // Each interface runs in a block of its own, so that one that throws leaves the others attached.
    std::string attached;
    // The order of the vector is the order of running, so an interface can use what an earlier one
    // attached. With no interfaces the text stays empty, and the template's `try` still goes on to
    // freeze the object.
    for (const auto& interface : interfaces) {
        // The braces also give each interface a scope for its `const` and `let` names, so two
        // interfaces may use the same ones. Names of the template's function, such as `global` and
        // `invoke`, are in reach from here.
        attached += "\ntry {\n";
        attached += interface;
        // The line break in front matters: an interface whose last line is a `//` comment would
        // otherwise swallow the closing brace. What is caught is dropped without a report, so an
        // interface that throws halfway keeps what it attached before that point.
        attached += "\n} catch (e) {}\n";
    }
    // Filled last, so that the interfaces' text is never searched for the other markers: one that
    // mentions such a name keeps it as written. The place is inside the `try` whose `finally`
    // freezes the global object, the last point at which anything can be attached to it.
    replace(script, "__OMBRIX_INTERFACES__", attached);
    // The program's lines run only where the channel was set up: the app's own top frame.
    std::string guarded = "\nif (window.__OMBRIX__) {";
    // These lines stand outside the template's function: they reach IPC through
    // `window.__OMBRIX__`, which is frozen by now, and can't name the function's own constants. No
    // `catch` surrounds them, so an error ends the rest of the lines, but the IPC set up before
    // them stays.
    guarded += lines;
    // Starts on a new line for the same reason as an interface's end: a closing `//` comment in
    // the lines must not take the brace with it.
    guarded += "\n}\n";
    // The set-up comes first because the guard tests the object it defines; the other way round,
    // the lines would never run in a fresh document. Joined on after the markers were filled, the
    // lines reach the page exactly as given, even where they contain a marker's name.
    return script + guarded;
}

}  // namespace ombrix::framework
