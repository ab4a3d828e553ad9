// Checks the stable channel as the web interface does, downloads the offer when it is not cached yet,
// then installs it; when the install answers instead of ending the program, installs the same update
// again, checks once more and closes that offer. The window's title tells the test every answer.
(async () => {
  const core = window.__OMBRIX__.core;
  const invoke = core.invoke;
  const outcome = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ error: String(error) }));
  const steps = {};
  try {
    steps.check = await outcome(invoke('check_release_channel', { channel: 'stable' }));
    const offer = steps.check.ok;
    if (offer && !offer.downloaded) {
      const progress = [];
      const channel = new core.Channel();
      channel.onmessage = (percent) => progress.push(percent);
      steps.download = await outcome(invoke('download_update', { rid: offer.rid, channel: 'stable', onProgress: channel }));
      steps.progress = progress;
    }
    if (offer) {
      steps.install = await outcome(invoke('install_update', { rid: offer.rid }));
      steps.retry = await outcome(invoke('install_update', { rid: offer.rid }));
      steps.recheck = await outcome(invoke('check_release_channel', { channel: 'stable' }));
      steps.sameRid = steps.recheck.ok ? steps.recheck.ok.rid === offer.rid : null;
      if (steps.recheck.ok) {
        // The page drops the update it no longer wants; its id is then unknown to the host.
        const rid = steps.recheck.ok.rid;
        steps.close = await outcome(invoke('plugin:resources|close', { rid }));
        steps.afterClose = await outcome(invoke('install_update', { rid }));
      }
    }
    await invoke('plugin:window|set_title', { value: 'done ' + JSON.stringify(steps) });
  } catch (e) {
    await invoke('plugin:window|set_title', { value: 'failed ' + e });
  }
  await invoke('plugin:window|show');
})();
