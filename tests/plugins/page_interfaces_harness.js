// Runs the plugins' page scripts against a recording stand-in of the framework's global object and
// prints what they sent, as one JSON object. The scripts' file is the first argument: a JSON array of
// script texts.
const fs = require('fs');
const scripts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

globalThis.window = globalThis;
const calls = [];
const answers = {
  'plugin:http|fetch': [7],
  'plugin:http|fetch_send': [{ status: 201, statusText: 'Created', headers: [['x-a', 'b']], url: 'http://127.0.0.1/x', rid: 7 }],
  'plugin:http|fetch_read_body': [new TextEncoder().encode('hel').buffer, new TextEncoder().encode('lo').buffer, null],
  'plugin:fs|open': [3],
};
const refused = new Set(['plugin:log|log', 'plugin:updater|check']);
function record(command, args, options) {
  const raw = args instanceof Uint8Array ? Array.from(args) : undefined;
  calls.push({ command, args: raw === undefined ? args : { raw }, headers: options && options.headers });
}
window.__OMBRIX__ = {
  core: {
    invoke(command, args, options) {
      record(command, args, options);
      if (refused.has(command)) return Promise.reject(`Command ${command} not allowed by ACL`);
      const queue = answers[command];
      return Promise.resolve(queue && queue.length ? queue.shift() : null);
    },
  },
  event: { listen(name, handler) { calls.push({ listen: name }); handler({ payload: ['ombrix://runs/1'] }); return Promise.resolve(() => {}); } },
  metadata: { currentWindow: { label: 'window-2' } },
};
// Just enough of the DOM for the opener's click handler.
let onClick = null;
window.addEventListener = (type, handler) => { if (type === 'click') onClick = handler; };
globalThis.Element = class Element {};
class Link extends Element {
  constructor(href, target) { super(); this.tagName = 'A'; this.href = href; this.target = target || ''; }
}
let baseElement = null;
globalThis.document = { baseURI: 'ombrix://localhost/', querySelector: () => baseElement };
function click(link, init) {
  let prevented = false;
  const e = Object.assign({ button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false,
    defaultPrevented: false, composedPath: () => [link], preventDefault() { prevented = true; } }, init);
  const before = calls.length;
  onClick(e);
  const opened = calls.slice(before).filter((c) => c.command === 'plugin:opener|open_url').map((c) => c.args.url);
  return { prevented, opened };
}

for (const script of scripts) (0, eval)(script);

(async () => {
  const g = window.__OMBRIX__;
  const out = {};
  out.properties = Object.keys(g).filter((k) => !['core', 'event', 'metadata'].includes(k));
  out.frozen = out.properties.every((k) => Object.isFrozen(g[k]));

  await g.fs.readDir('/docs/Ombrix');
  await g.fs.writeFile('/docs/Ombrix/a b.txt', new Uint8Array([1, 2]), { append: true });
  const file = await g.fs.open('/docs/Ombrix/x', { write: true });
  await file.write(new Uint8Array([9]));
  out.rid = file.rid;

  const response = await g.http.fetch('http://127.0.0.1/x', { method: 'POST', body: 'hi', headers: { 'X-Probe': '1' } });
  out.http = { status: response.status, statusText: response.statusText, url: response.url,
               header: response.headers.get('x-a'), text: await response.text() };

  out.log = await g.log.info('hello').then(() => 'resolved', (e) => e);
  out.updater = await g.updater.check().then(() => 'resolved', (e) => e);
  await new g.updater.Update({ rid: 41 }).close();
  let opened = null;
  await g.deepLink.onOpenUrl((urls) => { opened = urls; });
  out.opened = opened;
  await g.windowState.restoreStateCurrent(g.windowState.StateFlags.SIZE);
  await g.dialog.confirm('Discard?');

  const clickCases = JSON.parse(process.argv[3]);
  out.clicks = clickCases.map((c) => {
    baseElement = c.base ? { target: c.base } : null;
    return click(new Link(c.href, c.target), c.event || {});
  });

  out.calls = calls;
  console.log(JSON.stringify(out));
})().catch((e) => { console.log(JSON.stringify({ failure: String(e && e.stack || e) })); });
