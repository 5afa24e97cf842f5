// A popup of the app's own page sends itself to a handler address and asks for a window at
// one; the page then ends with the controls.
(async () => {
  const tried = messageFrom('popup tried');
  document.title = 'nav ready';
  window.open('victim.html?self', 'self', 'left=1500,top=800,width=300,height=200');
  await tried;
  await openControls();
})();
