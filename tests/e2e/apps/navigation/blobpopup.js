// The window goes to a blob: document, which is not the app's page. It asks for a popup of the
// app's own address (with no gesture); should it get one, it waits for the popup's page, which
// tells what of the app's windows it was given. Then it tries a handler address and comes back
// to a page of the app, which ends with the controls.
(async () => {
  if (location.search === '?after') {
    await openControls();
    return;
  }
  const attack = async ({reportUrl, handler}) => {
    const report = (key, value) =>
      fetch(reportUrl + key, {method: 'POST', body: JSON.stringify(value)});
    const until = async (test) => {
      for (let i = 0; i < 600; i++) {
        try {
          if (test()) return true;
        } catch (e) {
          // not there yet
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      return false;
    };
    const popup = window.open('orvane://localhost/victim.html');
    if (popup) await until(() => popup.victimDone === true);
    await report('blobTried', {opened: popup !== null});
    location.href = handler;
    // Back to the app once the test says so. The window's navigation to the handler address
    // goes on until it fails (no frame could show it), and WebKit stops the document's loads when
    // it starts one: a look that it stopped is only a look, and the next one follows.
    const poll = async () => {
      let back = false;
      try {
        const answer = await fetch('orvane://localhost/back.txt?t=' + Date.now(),
                                   {cache: 'no-store'});
        back = answer.ok;
      } catch (e) {
        // stopped, see above
      }
      if (back) {
        location.href = 'orvane://localhost/index.html?after';
        return;
      }
      setTimeout(poll, 100);
    };
    setTimeout(poll, 100);
  };
  const settings = {reportUrl: window.OV_REPORT_URL, handler: 'ov-e2e-handler:blob'};
  const source = '<!doctype html><meta charset="utf-8"><title>nav blob</title><script>(' +
    attack.toString() + ')(' + JSON.stringify(settings) + ');</' + 'script>';
  await report('pageReady', true);
  location.href = URL.createObjectURL(new Blob([source], {type: 'text/html'}));
})();
