// Local files: the page opens them by itself, and on the person's click.
(async () => {
  for (const path of window.CASE.unclicked) window.open('file://' + path);
  zone('click', 0, 0, {onclick: () => { window.open('file://' + window.CASE.clicked); }});
  await report('unclickedTried', true);
  document.title = 'nav ready';
})();
