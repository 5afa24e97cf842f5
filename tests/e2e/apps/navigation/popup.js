// A popup of the page goes to another site, whose page tries to send the page's window to a
// handler through window.opener.
(async () => {
  const tried = messageFrom('opener tried');
  document.title = 'nav ready';
  window.open('away.html', 'away', 'left=1500,top=800,width=300,height=200');
  await tried;
  await openControls();
})();
