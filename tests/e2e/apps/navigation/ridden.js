// Frames that may navigate the top window ride the person's input in the page: sandboxed with
// allow-top-navigation, of no origin and of another site, and another site's frame without a
// sandbox, which may with the person's input. The page's click handler tells the frame of the
// click, by a message or through a port (as a page tells an embedded widget), and the frame's
// navigations run inside the gesture WebKit hands on. Then the person clicks the frame itself,
// which keeps the focus from leaving the page. At last, once the frames are gone, the page's
// own click handler hands its address over.
(async () => {
  const site = window.CASE.site;
  const kinds = {
    srcdoc: (frame, source) => {
      frame.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
      frame.srcdoc = source;
    },
    site: (frame) => {
      frame.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
      frame.src = site + '/ridden.html';
    },
    plain: (frame) => { frame.src = site + '/ridden.html'; },
  };
  const source = await (await fetch('ridden.html')).text();
  for (const {row, kind, via} of window.CASE.rows) {
    const ready = new Promise((resolve) => {
      addEventListener('message', function listen(event) {
        if (event.data !== 'ridden ready') return;
        removeEventListener('message', listen);
        resolve({inside: event.source, port: event.ports[0]});
      });
    });
    const frame = document.createElement('iframe');
    frame.style.position = 'absolute';
    frame.style.top = '300px';
    kinds[kind](frame, source);
    document.body.appendChild(frame);
    const {inside, port} = await ready;
    const told = messageFrom('ridden told');
    const clicked = messageFrom('ridden clicked');
    const button = zone('tell', 0, 0, {
      onclick: () => {
        if (via === 'port') port.postMessage({row});
        else inside.postMessage({row}, '*');
      },
    });
    document.title = 'ridden ' + row;
    await told;
    await report('told-' + row, true);
    await clicked;
    await report('clicked-' + row, true);
    button.remove();
    frame.remove();
  }
  zone('own', 0, 0, {onclick: () => { location.href = 'ov-e2e-handler:page-own'; }});
  document.title = 'ridden own';
  await untilFile('own-seen.txt');
  await openControls();
})();
