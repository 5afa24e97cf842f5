// A frame of another site whose link names the top window; the test clicks the page's own
// links around it.
(async () => {
  const ready = messageFrom('toplink ready');
  const frame = document.createElement('iframe');
  frame.className = 'zone';
  frame.style.left = '0px';
  frame.style.top = '0px';
  frame.src = window.CASE.site + '/toplink.html';
  document.body.appendChild(frame);
  zone('first', 400, 0, {href: 'ov-e2e-handler:control-1'});
  zone('second', 400, 200, {href: 'ov-e2e-handler:control-2'});
  await ready;
  document.title = 'nav ready';
})();
