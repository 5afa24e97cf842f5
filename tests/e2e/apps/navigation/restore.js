// The page leaves for another page of the app, which sends it back: it returns from the
// back-forward cache as it was (loaded once), and is still the app's page for what the shell
// hands it and for its links.
(async () => {
  const api = window.orvaneDesktop;
  api.onOpenFiles((paths) => report('opened', paths));
  api.windows.onChange((event) => report('hubEvent', {type: event.type, id: event.id}));
  api.account.onChange((status) => report('account', status.state));
  zone('link', 0, 0, {href: 'ov-e2e-handler:restored'});
  zone('calls', 400, 0, {onclick: async () => {
    await check('cancelled', async () => (await api.account.cancel()).state);
    await check('windowOpened', () => api.windows.open({app: 'other'}));
  }});
  addEventListener('pageshow', (event) => {
    if (event.persisted) document.title = 'nav restored';
  });
  await api.launchFiles();
  await report('loaded', true);
  location.href = 'leave.html';
})();
