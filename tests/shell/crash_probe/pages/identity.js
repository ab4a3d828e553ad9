// Signs a user of a team in for crash reports, as the web interface does, then shows the window
// with a title that tells the test it is done.
(async () => {
  const invoke = window.__OMBRIX__.core.invoke;
  try {
    await invoke('set_crash_report_identity', { userId: 'user-7', teamId: 'team-42' });
    await invoke('plugin:window|set_title', { value: 'identity set' });
  } catch (e) {
    await invoke('plugin:window|set_title', { value: 'failed: ' + e });
  }
  await invoke('plugin:window|show');
})();
