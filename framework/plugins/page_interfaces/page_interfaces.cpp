/*
 * Holds the page scripts as compile-time strings and lists the attachable ones in a table with
 * their plugin key and property name. The attach macro wraps each body in a function that supplies
 * `g` and `invoke`, and expects the body to define `api`, which it freezes and publishes. `invoke`
 * is captured when the script runs, so `g.core` must be in place by then. The click script is
 * separate: it publishes no property, is not in the table and calls `g.core.invoke` at the time of
 * the click.
 */
#include "framework/plugins/page_interfaces/page_interfaces.hpp"

namespace ombrix::plugins::page_interfaces {

namespace {

// Each interface attaches itself once. The framework's object must still be extensible when the
// interfaces run; a sealed one is left alone rather than made to throw in the page.
#define OMBRIX_ATTACH(property, body)                                                     \
    "(function () {\n"                                                                    \
    "  const g = window.__OMBRIX__;\n"                                                    \
    "  if (!g || g." property " || !Object.isExtensible(g)) return;\n"                    \
    "  const invoke = g.core.invoke;\n" body                                              \
    "  Object.defineProperty(g, '" property "', { value: Object.freeze(api), enumerable: true });\n" \
    "})();\n"

// Without `opts` the label is simply undefined; the `opts &&` test keeps the call from throwing.
constexpr std::string_view kClipboard = OMBRIX_ATTACH("clipboardManager", R"JS(
  const api = {
    writeText(text, opts) { return invoke('plugin:clipboard-manager|write_text', { text, label: opts && opts.label }); },
  };
)JS");

// `onOpenUrl` passes the handler the event's payload rather than the event, and answers whatever
// `g.event.listen` returns. `g.event` is looked up at the call, so it need not exist when the
// script attaches.
constexpr std::string_view kDeepLink = OMBRIX_ATTACH("deepLink", R"JS(
  const api = {
    getCurrent() { return invoke('plugin:deep-link|get_current'); },
    isRegistered(protocol) { return invoke('plugin:deep-link|is_registered', { protocol }); },
    register(protocol) { return invoke('plugin:deep-link|register', { protocol }); },
    unregister(protocol) { return invoke('plugin:deep-link|unregister', { protocol }); },
    onOpenUrl(handler) { return g.event.listen('deep-link://new-url', (e) => handler(e.payload)); },
  };
)JS");

// Message, ask and confirm share one command and differ in the buttons and default labels they
// send. A plain string in place of the options is taken as the title: ask('Delete?', 'Files')
// sends title 'Files', buttons 'YesNo' and the labels 'Yes' and 'No'. An empty label also falls
// back to the default, because `||` treats it as missing. The command's answer is passed on
// unchanged.
constexpr std::string_view kDialog = OMBRIX_ATTACH("dialog", R"JS(
  function options(value) { return typeof value === 'string' ? { title: value } : (value || {}); }
  function message(text, opts) {
    const o = options(opts);
    return invoke('plugin:dialog|message', { message: String(text), title: o.title, kind: o.kind, okLabel: o.okLabel });
  }
  const api = {
    message,
    ask(text, opts) {
      const o = options(opts);
      return invoke('plugin:dialog|message', { message: String(text), title: o.title, kind: o.kind,
        buttons: 'YesNo', okLabel: o.okLabel || 'Yes', cancelLabel: o.cancelLabel || 'No' });
    },
    confirm(text, opts) {
      const o = options(opts);
      return invoke('plugin:dialog|message', { message: String(text), title: o.title, kind: o.kind,
        buttons: 'OkCancel', okLabel: o.okLabel || 'Ok', cancelLabel: o.cancelLabel || 'Cancel' });
    },
    open(opts) { return invoke('plugin:dialog|open', { options: opts || {} }); },
    save(opts) { return invoke('plugin:dialog|save', { options: opts || {} }); },
  };
)JS");

constexpr std::string_view kFs = OMBRIX_ATTACH("fs", R"JS(
  function bytes(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    throw new TypeError('expected bytes');
  }
  function pathText(path) { return path instanceof URL ? decodeURIComponent(path.pathname) : String(path); }
  class FileHandle {
    constructor(rid) { this.rid = rid; Object.freeze(this); }
    write(data) { return invoke('plugin:fs|write', bytes(data), { headers: { rid: String(this.rid) } }); }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }
  const api = {
    FileHandle,
    mkdir(path, options) { return invoke('plugin:fs|mkdir', { path: pathText(path), options }); },
    async open(path, options) { return new FileHandle(await invoke('plugin:fs|open', { path: pathText(path), options })); },
    readDir(path, options) { return invoke('plugin:fs|read_dir', { path: pathText(path), options }); },
    remove(path, options) { return invoke('plugin:fs|remove', { path: pathText(path), options }); },
    async stat(path, options) {
      const info = await invoke('plugin:fs|stat', { path: pathText(path), options });
      for (const key of ['mtime', 'atime', 'birthtime']) info[key] = info[key] === null ? null : new Date(info[key]);
      return info;
    },
    writeFile(path, data, options) {
      return invoke('plugin:fs|write_file', bytes(data), {
        headers: { path: encodeURIComponent(pathText(path)), options: JSON.stringify(options || {}) },
      });
    },
  };
)JS");

// A request takes two ids: `fetch` answers one for the pending request, and `fetch_send` answers
// the head with another for the body. The request body is read whole into a number array before
// the first command. The abort listener covers only the wait for the head; after that, cancelling
// the stream sends `fetch_cancel_body`. Each pull reads one piece, and null closes the stream.
// Statuses such as 204 get a null body because the Response constructor refuses a stream for them.
// A constructed Response has an empty read-only `url`, hence the defineProperty.
constexpr std::string_view kHttp = OMBRIX_ATTACH("http", R"JS(
  const ERROR_REQUEST_CANCELLED = 'Request canceled';
  async function fetch(input, init) {
    const request = new Request(input, init);
    const signal = request.signal;
    if (signal && signal.aborted) throw new Error(ERROR_REQUEST_CANCELLED);
    const body = request.body === null ? null : Array.from(new Uint8Array(await request.arrayBuffer()));
    const headers = Array.from(request.headers.entries());
    const extra = init || {};
    const rid = await invoke('plugin:http|fetch', { clientConfig: {
      method: request.method, url: request.url, headers, data: body,
      connectTimeout: extra.connectTimeout, maxRedirections: extra.maxRedirections } });
    const abort = () => invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
    if (signal) signal.addEventListener('abort', abort, { once: true });
    let head;
    try {
      head = await invoke('plugin:http|fetch_send', { rid });
    } finally {
      if (signal) signal.removeEventListener('abort', abort);
    }
    const noBody = [101, 103, 204, 205, 304].includes(head.status);
    const stream = noBody ? null : new ReadableStream({
      async pull(controller) {
        const piece = await invoke('plugin:http|fetch_read_body', { rid: head.rid });
        if (piece === null) controller.close(); else controller.enqueue(new Uint8Array(piece));
      },
      cancel() { return invoke('plugin:http|fetch_cancel_body', { rid: head.rid }); },
    });
    const response = new Response(stream, { status: head.status, statusText: head.statusText, headers: head.headers });
    Object.defineProperty(response, 'url', { value: head.url });
    return response;
  }
  const api = { fetch };
)JS");

// `log(level)` answers the function for that level, so info('ready') sends level 3 with the
// message 'ready'. The options are spread last, so an option named `level` or `message` replaces
// the value set before it.
constexpr std::string_view kLog = OMBRIX_ATTACH("log", R"JS(
  function log(level) { return (message, options) => invoke('plugin:log|log', { level, message: String(message), ...(options || {}) }); }
  const api = { trace: log(1), debug: log(2), info: log(3), warn: log(4), error: log(5) };
)JS");

// `String` lets callers pass a URL object as well as text. The reveal command takes a list, so a
// single path is wrapped: '/a/b' is sent as ['/a/b'].
constexpr std::string_view kOpener = OMBRIX_ATTACH("opener", R"JS(
  const api = {
    openUrl(url, openWith) { return invoke('plugin:opener|open_url', { url: String(url), with: openWith }); },
    openPath(path, openWith) { return invoke('plugin:opener|open_path', { path: String(path), with: openWith }); },
    revealItemInDir(path) { return invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] }); },
  };
)JS");

// Pages are granted none of the updater plugin's commands; the program's pages use the program's own
// update commands, and these calls end in the capability's refusal.
constexpr std::string_view kUpdater = OMBRIX_ATTACH("updater", R"JS(
  function progressChannel(onEvent) {
    const channel = new g.core.Channel();
    if (onEvent) channel.onmessage = onEvent;
    return channel;
  }
  class Update {
    constructor(metadata) { Object.assign(this, metadata); }
    download(onEvent, options) {
      return invoke('plugin:updater|download', { onEvent: progressChannel(onEvent), rid: this.rid, ...(options || {}) });
    }
    install() { return invoke('plugin:updater|install', { rid: this.rid }); }
    downloadAndInstall(onEvent, options) {
      return invoke('plugin:updater|download_and_install', { onEvent: progressChannel(onEvent), rid: this.rid, ...(options || {}) });
    }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }
  const api = {
    Update,
    async check(options) {
      const metadata = await invoke('plugin:updater|check', { ...(options || {}) });
      return metadata ? new Update(metadata) : null;
    },
  };
)JS");

// The flags are single bits to be combined with `|`: SIZE | POSITION is 3, and ALL is 1 + 2 + 4 +
// 8 + 16 + 32 = 63. A new flag therefore needs the next free bit and a larger ALL. The current
// window's label is read at the call, not when the script attaches.
constexpr std::string_view kWindowState = OMBRIX_ATTACH("windowState", R"JS(
  const StateFlags = Object.freeze({ SIZE: 1, POSITION: 2, MAXIMIZED: 4, VISIBLE: 8, DECORATIONS: 16, FULLSCREEN: 32, ALL: 63 });
  const api = {
    StateFlags,
    saveWindowState(flags) { return invoke('plugin:window-state|save_window_state', { flags }); },
    restoreState(label, flags) { return invoke('plugin:window-state|restore_state', { label, flags }); },
    restoreStateCurrent(flags) { return api.restoreState(g.metadata.currentWindow.label, flags); },
    filename() { return invoke('plugin:window-state|filename'); },
  };
)JS");

#undef OMBRIX_ATTACH

// Listens on the window in the bubbling phase, so the page's own handlers run first and can keep a
// click by preventing its default. `composedPath` also finds links inside open shadow trees, where
// the event's target would name only the host element. A base target of `_blank` counts only for
// links without a target of their own: a plain click on a link with `_self` is left alone. The
// default is prevented last, after the scheme test, so links of other schemes keep the web view's
// behaviour.
constexpr std::string_view kOpenerPageScript = R"JS(
(function () {
  const g = window.__OMBRIX__;
  if (!g) return;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.composedPath ? e.composedPath().find((n) => n instanceof Element && n.tagName === 'A' && n.href)
                                : (e.target && e.target.closest && e.target.closest('a[href]'));
    if (!link) return;
    const base = document.querySelector('base[target]');
    const blank = link.target === '_blank' || (!link.target && base && base.target === '_blank');
    if (!blank && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    g.core.invoke('plugin:opener|open_url', { url: url.href });
  });
})();
)JS";

}  // namespace

const std::vector<GlobalInterface>& global_interfaces() {
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid. The views point at string literals and need no owner.
    static const std::vector<GlobalInterface> interfaces = {
        {"clipboard-manager", "clipboardManager", kClipboard},
        {"deep-link", "deepLink", kDeepLink},
        {"dialog", "dialog", kDialog},
        {"fs", "fs", kFs},
        {"http", "http", kHttp},
        {"log", "log", kLog},
        {"opener", "opener", kOpener},
        {"updater", "updater", kUpdater},
        {"window-state", "windowState", kWindowState},
    };
    return interfaces;
}

std::string_view opener_page_script() { return kOpenerPageScript; }

}  // namespace ombrix::plugins::page_interfaces
