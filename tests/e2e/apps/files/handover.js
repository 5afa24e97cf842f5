// Takes the launch files, then listens for files of later starts and reads each.
(async () => {
  const api = window.orvaneDesktop;
  api.onOpenFiles(async (paths) => {
    await report('opened', paths);
    for (const path of paths) {
      await check('openedRead', async () => ({path, ...describe(await api.readFile(path))}));
    }
  });
  if (window.CASE.gate) {
    await report('waiting', true);
    await waitForAppFile(window.CASE.gate, 60000);
  }
  await check('launch', () => api.launchFiles());
  await check('launchAgain', () => api.launchFiles());
  document.title = 'files ready';
})();
