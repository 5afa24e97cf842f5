// Download links: the left one a blob made here, the right one a file of the app folder.
// Afterwards the test names the saved files in read-<n>.txt and the page reads them.
(async () => {
  const api = window.orvaneDesktop;
  const CASE = window.CASE;
  const link = (id, left, href, name) => {
    const a = document.createElement('a');
    a.id = id;
    a.className = 'zone';
    a.style.left = left + 'px';
    a.href = href;
    a.download = name;
    a.textContent = id;
    document.body.appendChild(a);
  };
  const blob = new Blob([CASE.blobText], {type: 'application/octet-stream'});
  link('blob', 0, URL.createObjectURL(blob), CASE.blobName);
  link('served', 500, CASE.servedFile, '');
  document.title = 'files ready';
  for (let n = 1; n <= 4; n++) {
    const path = await waitForAppFile('read-' + n + '.txt', 120000);
    await check('read-' + n, async () => describe(await api.readFile(path)));
  }
})();
