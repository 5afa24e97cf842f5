// An embed the page never talks to (a player, a map), that keeps quiet or keeps time with
// messages (to itself, as schedulers do, or from a frame of its own): of another site without
// a sandbox, or the app's own file in a sandbox of its own. The page's own click handler sends
// its window to a handler address.
(async () => {
  const site = window.CASE.site;
  for (const {row, kind} of window.CASE.rows) {
    const frame = document.createElement('iframe');
    frame.style.cssText = 'position: absolute; top: 300px; left: 0;';
    const how = {site: '', app: '', nested: '?nested', quiet: '?quiet', 'quiet-app': '?quiet'};
    if (kind.endsWith('app')) {
      frame.setAttribute('sandbox', 'allow-scripts');
      frame.src = 'ticking.html' + how[kind];
    } else {
      frame.src = site + '/ticking.html' + how[kind];
    }
    const ticking = messageFrom('ticking');
    document.body.appendChild(frame);
    await ticking;
    const button = zone('own', 0, 0, {
      onclick: () => { location.href = 'ov-e2e-handler:own-' + row; },
    });
    document.title = 'ticking ' + row;
    await untilFile('seen-' + row + '.txt');
    button.remove();
    frame.remove();
  }
  await openControls();
})();
