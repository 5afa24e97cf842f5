// A page of the app whose first script opens a named popup (takeover.html) sends its window to
// a blob: document. At its first script that document takes the popup over by its name (no new
// window is asked for), asks for a window of its own, and leaves code in each it got that waits
// for the app's page to come back to the window, then calls through its invocation object and
// sends it to a handler address. It sends the window back to the app at once: to this page as
// a new document, or (CASE.back) back in history to takeover.html, which comes from the
// back-forward cache with no new document. Either page tells whether that code ever reached it,
// and ends with the controls.
(async () => {
  if (location.search === '?after') {
    document.title = 'nav after';
    await report('spyMark', window.__spyWasHere === true);
    await openControls();
    return;
  }
  location.replace('takeover.html');
})();
