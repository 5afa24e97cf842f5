// Frames that may navigate the top window, and whose fragment the page's click handler changes
// (as a page shows another page of an embedded document): through the frame's src, or through
// its location; or which it sends on to another document. The frame's popstate or navigate
// listener runs inside that click, and sends the top window to a handler address. Frames stay
// where they are, out of sight, once done: removing one would tell the shell it was reached.
(async () => {
  const site = window.CASE.site;
  const sandboxes = {
    site: 'allow-scripts allow-top-navigation',
    activation: 'allow-scripts allow-top-navigation-by-user-activation',
    plain: null,
  };
  for (const {row, kind, via, how = 'popstate'} of window.CASE.rows) {
    const address = site + '/fragment.html?' + encodeURIComponent(row + ':' + how);
    const frame = document.createElement('iframe');
    frame.style.cssText = 'position: absolute; top: 300px; left: 0;';
    if (sandboxes[kind]) frame.setAttribute('sandbox', sandboxes[kind]);
    frame.src = address;
    const ready = messageFrom('fragment ready ' + row);
    document.body.appendChild(frame);
    await ready;
    const told = messageFrom('fragment told ' + row);
    const button = zone('tell', 0, 0, {
      onclick: () => {
        if (via === 'away') frame.src = address + '-2';
        else if (via === 'location') frame.contentWindow.location = address + '#page-2';
        else frame.src = address + '#page-2';
      },
    });
    document.title = 'fragment ' + row;
    await told;
    await report('told-' + row, true);
    button.remove();
    frame.style.left = '-2000px';
  }
  await openControls();
})();
