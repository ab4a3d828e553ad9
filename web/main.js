// The least page of the program: it takes the log and in-app link that the host holds for this
// window, shows what it took, tells the host whether the window shows a source, and shows the window
// once that is done. The dashboards that would open the log are not part of this build.
(function () {
  'use strict';
  const host = window.__OMBRIX__;
  const productName = 'Ombrix Divude';
  // The log this window shows: {type: "path" | "url", value}, or null.
  let source = null;

  function fileName(path) {
    const parts = path.split('/').filter((part) => part !== '');
    return parts.length ? parts[parts.length - 1] : path;
  }

  function folderOf(path) {
    const at = path.lastIndexOf('/');
    if (at < 0) return '.';
    return at > 0 ? path.slice(0, at) : '/';
  }

  // What the user sees of the source: the file name of a local log, the whole URL of a remote one.
  function sourceName(log) {
    return log.type === 'path' ? fileName(log.value) : log.value;
  }

  // Other parts of the page (the automation agent's side) ask which source the window shows.
  globalThis.ombrixPage = { source: () => (source ? sourceName(source) : null) };

  function element(id) { return document.getElementById(id); }

  function showError(text) {
    element('error').textContent = String(text);
    element('error').hidden = false;
  }

  async function render() {
    element('source').hidden = source === null;
    element('empty').hidden = source !== null;
    let title = productName;
    if (source) {
      element('source-name').textContent = sourceName(source);
      element('source-detail').textContent = source.type === 'path' ? source.value : 'Downloaded from the web';
      title = source.type === 'path'
        ? `${sourceName(source)} (${folderOf(source.value)}) - ${productName}`
        : `${source.value} - ${productName}`;
    }
    document.title = title;
    await host.core.invoke('plugin:window|set_title', { value: title });
  }

  async function takeLog() {
    const log = await host.core.invoke('take_opened_log');
    if (!log) return;
    source = log;
    await host.core.invoke('set_window_has_source', { hasSource: true });
    await render();
  }

  async function takeLink() {
    const link = await host.core.invoke('take_opened_link');
    if (link === null) return;
    element('link').textContent = `Link: ${link}`;
    element('link').hidden = false;
  }

  // Failures are shown on the page; a later event still gets its chance.
  function guarded(work) {
    return () => work().catch(showError);
  }

  async function start() {
    await host.event.listen('log-opened', guarded(takeLog));
    await host.event.listen('link-opened', guarded(takeLink));
    await guarded(takeLog)();
    await guarded(takeLink)();
    // A reloaded page shows nothing until it takes a log, whatever the window showed before.
    if (source === null) await host.core.invoke('set_window_has_source', { hasSource: false });
    await guarded(render)();
  }

  // The window starts hidden; it is shown whatever happened above, so the user sees any error.
  const ready = () => start().catch(showError).finally(() => host.core.invoke('plugin:window|show'));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
})();
