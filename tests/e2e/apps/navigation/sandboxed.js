// Frames whose sandbox lets them navigate the top window, of no origin (srcdoc), of an app file
// and of another site, each send it by themselves to a handler address and to an outside
// address, one frame after the other. The person has clicked and typed in the page before, so
// the input is in the page while they try; the page's own click and key handlers hand their
// addresses over.
(async () => {
  const site = window.CASE.site;
  zone('click', 0, 0, {onclick: () => { location.href = 'ov-e2e-handler:page-click'; }});
  document.addEventListener('keydown', (event) => {
    if (event.key === 'k') location.href = 'ov-e2e-handler:page-key';
  });
  document.title = 'nav ready';

  const source = await (await fetch('sandboxed.html')).text();
  const kinds = {
    srcdoc: (frame) => { frame.srcdoc = source; },
    app: (frame) => { frame.src = 'sandboxed.html'; },
    site: (frame) => { frame.src = site + '/sandboxed.html'; },
  };
  // Each frame waits for the test, which has seen the last one's outside address at the site.
  for (const [kind, load] of Object.entries(kinds)) {
    await untilFile('go-' + kind + '.txt');
    const ready = messageFrom('sandboxed ready');
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
    load(frame);
    document.body.appendChild(frame);
    const inside = await ready;
    const done = messageFrom('sandboxed done');
    inside.postMessage({handler: 'ov-e2e-handler:frame-' + kind,
                        outside: site + '/outside-' + kind}, '*');
    await done;
  }
  await untilFile('go-end.txt');
  await report('sandboxedTried', Object.keys(kinds));
  await openControls();
})();
