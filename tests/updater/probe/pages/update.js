// Checks the stable channel as the web interface does, downloads the offer when it is not cached yet,
// then installs it; when the install answers instead of ending the program, installs the same update
// again, checks once more and closes that offer. The window's title tells the test every answer.
//
// Started with a file as its log, the page first sets the program to work beside that file: a
// simulation of the robot project in `project`, a video export of the window into `export.mp4` and the
// window's automation-agent endpoint. After an install that answered, it asks whether the simulation
// still runs and adds a frame to the export.
(async () => {
  const core = window.__OMBRIX__.core;
  const invoke = core.invoke;
  const outcome = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ error: String(error) }));
  const steps = {};
  try {
    const opened = await invoke('take_opened_log');
    const busy = opened && opened.type === 'path';
    if (busy) {
      await invoke('plugin:window|show');
      const folder = opened.value.slice(0, opened.value.lastIndexOf('/'));
      // The agent endpoint answers `info` as the interface's own page does.
      const agent = new core.Channel((request) => {
        invoke('agent_respond', { id: request.id, result: { apiVersion: 2, dashboard: null, source: null } });
      });
      steps.agent = await outcome(invoke('agent_listen', { channel: agent }));
      steps.simulation = await outcome(invoke('start_simulator', { path: folder + '/project', module: null, changes: [] }));
      steps.video = await outcome(invoke('start_video', { path: folder + '/export.mp4', fps: 30 }));
      steps.frame = await outcome(invoke('add_video_frame', { rect: [0, 0, 1, 1] }));
    }
    steps.check = await outcome(invoke('check_release_channel', { channel: 'stable' }));
    const offer = steps.check.ok;
    if (offer && !offer.downloaded) {
      const progress = [];
      const channel = new core.Channel();
      channel.onmessage = (percent) => progress.push(percent);
      const began = performance.now();
      steps.download = await outcome(invoke('download_update', { rid: offer.rid, channel: 'stable', onProgress: channel }));
      steps.downloadMs = Math.round(performance.now() - began);
      steps.progress = progress;
    }
    if (offer) {
      steps.install = await outcome(invoke('install_update', { rid: offer.rid }));
      steps.retry = await outcome(invoke('install_update', { rid: offer.rid }));
      if (busy) {
        steps.simulationAfter = await outcome(invoke('simulator_running'));
        steps.frameAfter = await outcome(invoke('add_video_frame', { rect: [0, 0, 1, 1] }));
      }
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
