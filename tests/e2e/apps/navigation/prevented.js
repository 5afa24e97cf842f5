// The page's own navigate listener cancels the navigation its script starts to the other site
// (CASE.how says how it does not happen); a frame of that site then sends itself to the same
// address. That load is the frame's own: it goes on in the frame, and no handler gets the
// address. The page then ends with the controls.
(async () => {
  const site = window.CASE.site;
  const target = site + '/x';
  const ready = messageFrom('selfnav ready');
  const frame = document.createElement('iframe');
  frame.src = site + '/selfnav.html';
  document.body.appendChild(frame);
  const source = await ready;
  navigation.addEventListener('navigate', (event) => {
    if (event.destination.url === target) event.preventDefault();
  });
  const loaded = messageFrom('x loaded');
  location.href = target;
  source.postMessage({go: target}, '*');
  await loaded;
  document.title = 'nav ready';
  await openControls();
})();
