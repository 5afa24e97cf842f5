// Takes scripts from the test's command board and runs them in this page, one at a time.
// A script is the body of an async function of `api` (window.orvaneDesktop); its value or
// its error goes back to the board under the script's number.
(function () {
  const base = () => window.OV_BOARD_URL || '';
  const AsyncFunction = (async function () {}).constructor;

  async function runOne(command) {
    try {
      const value = await new AsyncFunction('api', command.script)(window.orvaneDesktop);
      return {ok: true, value: value === undefined ? null : value};
    } catch (e) {
      const text = typeof e === 'string' ? e : String(e && e.message);
      return {ok: false, error: text, code: e && e.code, name: e && e.name};
    }
  }

  window.boardLoop = async function (who) {
    // This page's own name: the board serves only the latest page of a window label.
    const instance = Date.now().toString(36) + Math.random().toString(36).slice(2);
    const next = base() + 'next/' + encodeURIComponent(who) + '/' + instance;
    for (;;) {
      let command = null;
      try {
        const response = await fetch(next);
        if (response.status === 200) command = await response.json();
      } catch (e) {
        await new Promise((done) => setTimeout(done, 250));
      }
      if (!command) continue;
      const result = await runOne(command);
      try {
        await fetch(base() + 'result/' + command.id, {
          method: 'POST', headers: {'Content-Type': 'text/plain'}, body: JSON.stringify(result),
        });
      } catch (e) {
        // The test waits for the result and says so when it does not come.
      }
    }
  };
})();
