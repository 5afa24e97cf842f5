// Pages of the app's scheme under other hosts are other origins: the scheme server serves them
// nothing. The app's own address serves the same file.
(async () => {
  for (const address of window.CASE.addresses) {
    const frame = document.createElement('iframe');
    const loaded = new Promise((resolve) => { frame.onload = resolve; });
    frame.src = address;
    document.body.appendChild(frame);
    await loaded;
  }
  await report('hostsChecked', true);
  document.title = 'nav ready';
})();
