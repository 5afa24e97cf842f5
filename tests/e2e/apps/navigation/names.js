// orvane.localhost over http is a site like any other: a link the person clicks and a window
// the page opens both go to the handler, and the window keeps its page.
(async () => {
  zone('link', 0, 0, {href: window.CASE.localhostSite + '/clicked'});
  window.open(window.CASE.localhostSite + '/opened');
  await report('opened', true);
  document.title = 'nav ready';
})();
