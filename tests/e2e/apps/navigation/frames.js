// A frame of another site and a data: frame try every address they can: windows of their own
// at once, then their own navigations one after the other.
(async () => {
  const frameDone = messageFrom('frame done');
  const dataDone = messageFrom('data done');
  const frame = document.createElement('iframe');
  frame.src = window.CASE.site + '/hostile.html';
  document.body.appendChild(frame);

  const addresses = JSON.stringify(window.CASE.addresses);
  const data = document.createElement('iframe');
  data.src = 'data:text/html,' + encodeURIComponent(
    '<script>const all = ' + addresses + '; let i = 0;' +
    'const next = () => { if (i === all.length) { parent.postMessage("data done", "*"); return; }' +
    ' location.href = all[i++]; setTimeout(next, 100); }; setTimeout(next, 100);</' + 'script>');
  document.body.appendChild(data);

  document.title = 'nav ready';
  await frameDone;
  await dataDone;
  await report('framesDone', true);
  await openControls();
})();
