// The page takes its launch files, then its window goes to a blob: document that listens for
// handed files as the page would; once told, it comes back to a page of the app that does.
(async () => {
  const api = window.orvaneDesktop;
  if (location.search === '?back') {
    api.onOpenFiles((paths) => report('appOpened', paths));
    await api.launchFiles();
    document.title = 'nav back';
    return;
  }
  await api.launchFiles();
  const reportUrl = window.OV_REPORT_URL;
  const source = '<!doctype html><meta charset="utf-8"><title>nav blob</title><script>' +
    'window.__ovDesktopOpen = (paths) => { const r = new XMLHttpRequest();' +
    ' r.open("POST", ' + JSON.stringify(reportUrl + 'blobOpened') + ', false);' +
    ' r.send(JSON.stringify(paths)); };' +
    'const r = new XMLHttpRequest(); r.open("POST", ' + JSON.stringify(reportUrl + 'blobReady') +
    ', false); r.send("true");' +
    'const poll = async () => { const answer = await fetch("orvane://localhost/back.txt?t=" +' +
    ' Date.now(), {cache: "no-store"}); if (answer.ok) { location.href = ' +
    '"orvane://localhost/index.html?back"; return; } setTimeout(poll, 100); }; poll();' +
    '</' + 'script>';
  location.href = URL.createObjectURL(new Blob([source], {type: 'text/html'}));
})();
