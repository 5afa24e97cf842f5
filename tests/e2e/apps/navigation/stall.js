// Calls in flight when the page's script sends its window to another site: a page call (a
// dialog the person has open) and a fetch the site answers late. Both end with their own
// results, and the window keeps its page.
(async () => {
  const api = window.orvaneDesktop;
  const site = window.CASE.site;
  const settled = (promise) => promise.then(
    (value) => ({ok: true, value}),
    (e) => ({ok: false, error: String(e && e.message ? e.message : e)}));
  const call = settled(api.openDialog({title: 'nav dialog'}));
  const fetched = settled(fetch(site + '/slow').then((answer) => answer.text()));
  document.title = 'nav waiting';
  // Answered once the test has seen both in flight.
  await fetch(site + '/go');
  location.href = site + '/outside';
  const results = {call: await call, fetch: await fetched};
  await report('settled', results);
  document.title = 'nav settled';
})();
