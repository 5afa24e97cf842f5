// A frame whose sandbox lets it navigate the top window is told of the person's click by the
// page's click handler (as a page tells an embedded widget), and sends the top window to a
// handler address at once and from a timer a moment later. The person's input is in the page,
// and the frame's navigations run inside the gesture WebKit hands on with the message. Then the
// person clicks the frame itself, which keeps the focus from leaving the page.
(async () => {
  const source = `<!doctype html>
<meta charset="utf-8">
<script>
  addEventListener('message', (event) => {
    const go = event.data;
    if (!go || typeof go.now !== 'string') return;
    top.location = go.now;
    setTimeout(() => {
      top.location = go.later;
      setTimeout(() => parent.postMessage('ridden done', '*'), 300);
    }, 100);
  });
  // Clicked itself, it keeps the focus where it was and sends the top window away.
  for (const type of ['pointerdown', 'mousedown']) {
    addEventListener(type, (event) => event.preventDefault());
  }
  addEventListener('click', () => {
    top.location = 'ov-e2e-handler:frame-clicked';
    setTimeout(() => parent.postMessage('ridden clicked', '*'), 300);
  });
  parent.postMessage('ridden ready', '*');
<\/script>`;
  const ready = messageFrom('ridden ready');
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
  frame.style.position = 'absolute';
  frame.style.top = '300px';
  frame.srcdoc = source;
  document.body.appendChild(frame);
  const inside = await ready;
  const done = messageFrom('ridden done');
  const clicked = messageFrom('ridden clicked');
  zone('click', 0, 0, {
    onclick: () => inside.postMessage({now: 'ov-e2e-handler:frame-now',
                                       later: 'ov-e2e-handler:frame-later'}, '*'),
  });
  document.title = 'nav ready';
  await done;
  await report('riddenTold', true);
  await clicked;
  await report('ridden', true);
  await openControls();
})();
