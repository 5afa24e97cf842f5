// The window goes to a blob: document, which is not the app's page. It opens a popup of the
// app's own address (with no gesture) and, when CASE.fakeAgent is set, first makes the popup's
// window claim the shell's user agent and watches what the popup's scripts hand around. Once
// the popup shows its page, the blob: document tries what the app's page could: the window's
// secret on the app scheme, and a handler address. Then it comes back to a page of the app,
// which ends with the controls.
(async () => {
  if (location.search === '?after') {
    await openControls();
    return;
  }
  const attack = async ({reportUrl, fakeAgent, handler}) => {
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
    const keys = [];
    if (fakeAgent) {
      const agent = navigator.userAgent;
      Object.defineProperty(popup.Navigator.prototype, 'userAgent', {get: () => agent});
      // Every text of the window-secret's form that passes through the popup's functions.
      const take = (values, depth) => {
        for (const value of values) {
          if (typeof value === 'string' && /^[0-9a-f]{64}$/.test(value) && !keys.includes(value)) {
            keys.push(value);
          } else if (value && typeof value === 'object' && depth < 2) {
            take(Object.values(value), depth + 1);
          }
        }
      };
      const apply = popup.Reflect.apply;
      popup.Reflect.apply = function (target, self, args) {
        take(args || [], 0);
        return apply(target, self, args);
      };
      const fetch = popup.fetch;
      popup.fetch = function (...args) {
        take(args, 0);
        return apply(fetch, this, args);
      };
    }
    const shown = await until(() =>
      popup.document.URL.endsWith('/victim.html') && popup.document.readyState === 'complete');
    await until(() => popup.victimDone === true);
    const statuses = [];
    for (const key of keys) {
      const answer = await fetch('orvane://localhost/:ov/invoke', {
        method: 'POST', cache: 'no-store', body: '{}',
        headers: {'x-ov-key': key, 'x-ov-cmd': 'ov_info', 'x-ov-payload': 'json'},
      });
      statuses.push(answer.status);
    }
    await report('blobTried', {shown, keys: keys.length, statuses});
    location.href = handler;
    // Back to the app once the test says so.
    const poll = async () => {
      const answer = await fetch('orvane://localhost/back.txt?t=' + Date.now(), {cache: 'no-store'});
      if (answer.ok) {
        location.href = 'orvane://localhost/index.html?after';
        return;
      }
      setTimeout(poll, 100);
    };
    setTimeout(poll, 100);
  };
  const settings = {reportUrl: window.OV_REPORT_URL, fakeAgent: !!window.CASE.fakeAgent,
                    handler: 'ov-e2e-handler:blob'};
  const source = '<!doctype html><meta charset="utf-8"><title>nav blob</title><script>(' +
    attack.toString() + ')(' + JSON.stringify(settings) + ');</' + 'script>';
  await report('pageReady', true);
  location.href = URL.createObjectURL(new Blob([source], {type: 'text/html'}));
})();
