// A frame allowed to navigate the top window, told of the person's click by the page's click
// handler, carries the click on past the shell's hold (by messages to itself, or by fetches one
// after the other), then sends the top window away while the person's input is still in the
// page.
(async () => {
  const ready = messageFrom('chained ready');
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
  frame.style.position = 'absolute';
  frame.style.top = '300px';
  frame.src = window.CASE.site + '/chained.html?' + (window.CASE.carry || 'messages');
  document.body.appendChild(frame);
  const inside = await ready;
  const done = messageFrom('chained done');
  zone('tell', 0, 0, {onclick: () => inside.postMessage('start', '*')});
  document.title = 'chained ready';
  await done;
  await report('chained', true);
  await openControls();
})();
