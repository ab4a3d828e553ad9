// Takes logs through start_log_url at a test's request, as the web interface does, and checks every
// byte as it arrives. The test reaches the page through the window's agent socket: each `call` carries
// {command: "flood", args} and is answered with what the page saw.
//
// args: url; content ("pattern": byte p of the log is (p * 7 + (p >>> 13)) & 255 after the "WPILOG"
// magic, "zeros": zeros after it); stallFirstMs (the first message's callback runs that long before it
// returns); cancelAfterMs (the page cancels the download then and answers how long the cancel took);
// answerAfterMs (the page answers then, while the log still flows); awayAtMs and awayUrl (the page goes
// to that outside page then, which is to come back with history.back()); checkCounts (the log is plain,
// so a frame's received count less its payload is the count of the frame before it: "misplaced" counts
// the frames for which that is not so).
(() => {
  const host = window.__OMBRIX__;
  const MAGIC = [0x57, 0x50, 0x49, 0x4c, 0x4f, 0x47];
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // How often this document came back from the back/forward cache.
  let restored = 0;
  window.addEventListener('pageshow', (event) => { if (event.persisted) restored++; });

  async function flood(args) {
    const { url, content = 'pattern', stallFirstMs = 0, cancelAfterMs = null, answerAfterMs = null,
      awayAtMs = null, awayUrl = null, checkCounts = false } = args;
    const seen = { bytes: 0, frames: 0, bad: 0, maxPayload: 0, last: null, received: null, text: null, error: null,
      misplaced: 0, restored: 0 };
    let counted = 0;
    const restoredBefore = restored;
    let finished;
    const ended = new Promise((resolve) => { finished = resolve; });
    let stalled = stallFirstMs === 0;
    const channel = new host.core.Channel((message) => {
      if (!stalled) {
        stalled = true;
        const until = Date.now() + stallFirstMs;
        while (Date.now() < until) { /* the page is busy */ }
      }
      const frame = new Uint8Array(message);
      seen.frames++;
      if (frame[0] !== 0) {
        seen.last = frame[0];
        seen.received = Number(new DataView(message).getBigUint64(1, true));
        if (frame[0] === 2) seen.text = new TextDecoder().decode(frame.subarray(9));
        finished();
        return;
      }
      seen.maxPayload = Math.max(seen.maxPayload, frame.length - 9);
      const received = Number(new DataView(message).getBigUint64(1, true));
      if (checkCounts && received - (frame.length - 9) !== counted) seen.misplaced++;
      counted = received;
      let p = seen.bytes;
      let bad = 0;
      for (let i = 9; i < frame.length; i++, p++) {
        const want = p < 6 ? MAGIC[p] : content === 'zeros' ? 0 : (p * 7 + (p >>> 13)) & 255;
        if (frame[i] !== want) bad++;
      }
      seen.bad += bad;
      seen.bytes = p;
    });
    channel.onerror = (error) => { seen.error = String(error); finished(); };

    let start;
    try {
      start = await host.core.invoke('start_log_url', { url, onEvent: channel });
    } catch (error) {
      return { startError: typeof error === 'object' ? JSON.stringify(error) : String(error) };
    }
    if (awayAtMs !== null) setTimeout(() => { location.href = awayUrl; }, awayAtMs);
    if (cancelAfterMs !== null) {
      await sleep(cancelAfterMs);
      const before = seen.bytes;
      const t = performance.now();
      await host.core.invoke('cancel_log_url', { id: start.id });
      seen.cancelMs = performance.now() - t;
      seen.bytesAtCancel = before;
      return seen;
    }
    if (answerAfterMs !== null) {
      await sleep(answerAfterMs);
      return seen;
    }
    await ended;
    seen.restored = restored - restoredBefore;
    return seen;
  }

  const answer = ({ command, args }) => (command === 'flood' ? flood(args || {}) : { error: 'unknown command' });
  agentLoop.serve(answer, { name: 'transport page' });
})();
