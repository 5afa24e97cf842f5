// Test pages report their findings to the harness's loopback collector.
(function () {
  const base = () => window.OV_REPORT_URL || '';
  window.report = function (key, value) {
    return fetch(base() + key, {
      method: 'POST',
      headers: {'Content-Type': 'text/plain'},
      body: JSON.stringify(value === undefined ? null : value),
    });
  };
  // Runs an async check and reports {ok, value} or {ok:false, error, code}.
  window.check = async function (key, fn) {
    try {
      const value = await fn();
      await window.report(key, {ok: true, value: value === undefined ? null : value});
    } catch (e) {
      const text = typeof e === 'string' ? e : String(e && e.message);
      await window.report(key, {ok: false, error: text, code: e && e.code, name: e && e.name,
                                raw: typeof e});
    }
  };
})();
