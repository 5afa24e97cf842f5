// Reports through the window title: the policy forbids talking to the collector.
window.orvaneDesktop.info().then(
  (info) => { document.title = 'csp ok ' + info.platform; },
  (e) => { document.title = 'csp failed ' + e.message; });
