// Reports through the window title: the policy may forbid talking to the collector.
(async () => {
  const api = window.orvaneDesktop;
  if (!api) {
    document.title = ['csp no bridge', self.origin, typeof window.__ovShellIpc,
                      typeof window.__ovShellExtension].join(' ');
    return;
  }
  try {
    const info = await api.info();
    let title = 'csp ok ' + info.platform;
    // Given a file, its bytes go to it and come back.
    const [file] = await api.launchFiles();
    if (file) {
      const sent = new Uint8Array(256).map((_, i) => 255 - i);
      await api.writeFile(file, sent);
      const back = await api.readFile(file);
      const same = back.length === sent.length && back.every((b, i) => b === sent[i]);
      title += same ? ' bytes same' : ' bytes differ';
    }
    document.title = title;
  } catch (e) {
    document.title = 'csp failed ' + e.message;
  }
})();
