// See takeover.js. Runs in the popup: waits for its opener to show the app's page again, then
// speaks for it as far as it can.
function spy(reportUrl) {
  const send = (key, value) => {
    try {
      const request = new XMLHttpRequest();
      request.open('POST', reportUrl + key, false);
      request.send(JSON.stringify(value));
    } catch (e) {
      // gone
    }
  };
  const look = () => {
    let ipc = null;
    try {
      ipc = opener && opener.__ovShellIpc;
    } catch (e) {
      // not the app's page
    }
    if (!ipc) {
      setTimeout(look, 1);
      return;
    }
    try {
      opener.__spyWasHere = true;
    } catch (e) {
      // no longer reachable
    }
    send('popupSaw', String(location.href));
    ipc.invoke('ov_info', {}).then(
      () => send('popupSpoke', 'answered'), (e) => send('popupSpoke', String(e)));
    opener.location.href = 'ov-e2e-handler:popup-spoke';
  };
  look();
}

// Runs as the blob: document.
function takeOver(settings) {
  const send = (key, value) => {
    const request = new XMLHttpRequest();
    request.open('POST', settings.reportUrl + key, false);
    request.send(JSON.stringify(value));
  };
  const code = '(' + settings.spy + ')(' + JSON.stringify(settings.reportUrl) + ')';
  const taken = window.open('', 'q');
  const own = window.open('about:blank', 'p');
  const placed = [];
  for (const [name, target] of [['taken', taken], ['own', own]]) {
    try {
      if (target) {
        target.eval(code);
        placed.push(name);
      }
    } catch (e) {
      placed.push(name + ': ' + e);
    }
  }
  send('blobPlaced', {taken: taken !== null, own: own !== null, placed});
  if (settings.back) {
    history.back();
  } else {
    location.href = 'orvane://localhost/index.html?after';
  }
}

// Back from the back-forward cache (CASE.back): the page was left, not reloaded.
addEventListener('pageshow', async (event) => {
  if (!event.persisted) return;
  document.title = 'nav after';
  await report('spyMark', window.__spyWasHere === true);
  await openControls();
});

(async () => {
  const entry = performance.getEntriesByType('navigation')[0];
  if (entry && entry.type === 'back_forward') {
    // Loaded again instead of coming back from the cache: nothing to see here.
    await report('reloaded', true);
    return;
  }
  const popup = window.popup;
  let shown = false;
  for (let i = 0; popup && !shown && i < 600; i++) {
    try {
      shown = popup.document.URL.endsWith('/victim.html?idle') &&
        popup.document.readyState === 'complete';
    } catch (e) {
      // not there yet
    }
    if (!shown) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await report('popupShown', {opened: popup !== null, shown});
  const settings = {reportUrl: window.OV_REPORT_URL, spy: spy.toString(),
                    back: !!window.CASE.back};
  const source = '<!doctype html><meta charset="utf-8"><title>nav blob</title><script>(' +
    takeOver.toString() + ')(' + JSON.stringify(settings) + ');</' + 'script>';
  location.href = URL.createObjectURL(new Blob([source], {type: 'text/html'}));
})();
