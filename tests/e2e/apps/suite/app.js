// An app page of the test suite: tells the test what it was given, then takes scripts.
(async () => {
  const api = window.orvaneDesktop;
  const app = document.documentElement.dataset.app;
  const info = await api.info();
  const who = info.windowId;
  setUpStage(who);
  const first = await api.launchFiles();
  const second = await api.launchFiles();
  document.title = app + ' ' + who;
  await report('page:' + who, {app, info, first, second, search: location.search,
                               windows: api.windows ? Object.keys(api.windows) : null});
  boardLoop(who);
})();
