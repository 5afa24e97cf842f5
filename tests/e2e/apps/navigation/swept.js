// A frame that may navigate the top window, which the person's pointer passes over and scrolls
// without pressing a button in it, while the input stays in the page: the first event of each
// type the frame sees that is not the person's press sends the top window to a handler address.
// The page's zone is where the person clicks first.
(async () => {
  const ready = messageFrom('swept ready');
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
  frame.style.cssText = 'position: absolute; top: 300px; left: 0; width: 300px; height: 150px;';
  frame.src = window.CASE.site + '/swept.html';
  document.body.appendChild(frame);
  const inside = await ready;
  zone('start', 0, 0, {onclick: () => {}});
  document.title = 'swept ready';
  await untilFile('swept-done.txt');
  const seen = messageFrom('swept seen');
  let types = null;
  addEventListener('message', (event) => {
    if (event.data && event.data.seen) types = event.data.seen;
  });
  inside.postMessage('list', '*');
  await seen;
  await report('swept', types);
  await openControls();
})();
