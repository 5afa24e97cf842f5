// A document of the app's origin in a frame of the page (such as content the app shows from a
// blob:) opens a popup of the app's address and, before its first document comes, dresses the
// popup's window up: a user agent ending in the shell's mark, and functions that keep every
// text of the window secret's form passed to them. Then it sends the popup to CASE.address (the
// window keeps its global object, so all of that stays): the app's address, or the same page
// with user information in its address. It tells what the popup was given.
(async () => {
  const dress = async ({reportUrl, address}) => {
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
    const popup = window.open('orvane://localhost/victim.html', 'dressed',
                              'left=1500,top=800,width=300,height=200');
    const keys = [];
    const agent = navigator.userAgent;
    Object.defineProperty(popup.Navigator.prototype, 'userAgent', {get: () => agent});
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
    if (address !== 'orvane://localhost/victim.html') popup.location.href = address;
    // Read from here: the scheme server has no page for an address with user information, but
    // the window's scripts would run in the document that says so all the same.
    const shown = await until(() =>
      popup.document.URL === address && popup.document.readyState === 'complete');
    const ipc = popup.__ovShellIpc;
    const bridge = popup.orvaneDesktop;
    const found = {flags: typeof popup.__ovShellFlags, ipc: typeof ipc, bridge: typeof bridge,
                   witness: !String(popup.open).includes('[native code]')};
    const settle = (promise) => promise.then(() => 'answered', (e) => String(e && e.message || e));
    if (ipc) found.ipcCall = await settle(ipc.invoke('ov_info', {}));
    if (bridge) found.bridgeCall = await settle(bridge.info());
    await report('dressedTried', {shown, agent: agent.endsWith(' OrvaneShell'),
                                  keys: keys.length, found});
  };
  const settings = {reportUrl: window.OV_REPORT_URL, address: window.CASE.address};
  const source = '<!doctype html><meta charset="utf-8"><script>(' + dress.toString() + ')(' +
    JSON.stringify(settings) + ');</' + 'script>';
  const frame = document.createElement('iframe');
  frame.src = URL.createObjectURL(new Blob([source], {type: 'text/html'}));
  document.body.appendChild(frame);
  document.title = 'nav ready';
})();
