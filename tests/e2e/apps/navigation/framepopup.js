// A frame of another site, told of the person's click by the page's click handler, opens a
// window of its own making (about:blank, which takes the frame's origin) and writes into it.
(async () => {
  const ready = messageFrom('framepopup ready');
  const frame = document.createElement('iframe');
  frame.style.cssText = 'position: absolute; top: 300px; left: 0;';
  frame.src = window.CASE.site + '/framepopup.html';
  document.body.appendChild(frame);
  const inside = await ready;
  let opened = null;
  addEventListener('message', (event) => {
    if (event.data && typeof event.data.opened === 'boolean') opened = event.data.opened;
  });
  const popped = messageFrom('framepopup tried');
  zone('tell', 0, 0, {onclick: () => inside.postMessage('open', '*')});
  document.title = 'framepopup ready';
  await popped;
  await report('framepopup', opened);
  await openControls();
})();
