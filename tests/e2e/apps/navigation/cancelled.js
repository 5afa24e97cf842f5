// The page's own links and forms to the other site, each cancelled (a router's preventDefault,
// in the click or submit handler, behind stopPropagation, or in the page's navigate listener);
// a frame of that site then sends itself to the same address, or the router itself shows the
// address in that frame at once. Each such load is the frame's: it goes on in the frame, and no
// handler gets the address. The page then ends with the controls.
(async () => {
  const site = window.CASE.site;
  const link = (href, onclick) => {
    const element = document.createElement('a');
    element.href = href;
    element.textContent = href;
    element.addEventListener('click', onclick);
    document.body.appendChild(element);
    return element;
  };
  const form = (action) => {
    const element = document.createElement('form');
    element.method = 'post';
    element.action = action;
    element.innerHTML = '<input type="hidden" name="secret" value="drawing">';
    element.addEventListener('submit', (event) => event.preventDefault());
    document.body.appendChild(element);
    return element;
  };
  const cancelledInNavigate = new Set();
  navigation.addEventListener('navigate', (event) => {
    if (cancelledInNavigate.has(event.destination.url)) event.preventDefault();
  });
  const rows = {
    link: (url) => link(url, (event) => event.preventDefault()).click(),
    form: (url) => form(url).requestSubmit(),
    stopped: (url) => link(url, (event) => {
      event.stopPropagation();
      event.preventDefault();
    }).click(),
    navigate: (url) => {
      cancelledInNavigate.add(url);
      link(url, () => {}).click();
    },
    inserted: (url) => {
      link(url, (event) => {
        event.preventDefault();
        const shown = document.createElement('iframe');
        shown.src = url;
        document.body.appendChild(shown);
      }).click();
      return true;
    },
    // Sends the frame there itself (true).
    router: (url) => {
      link(url, (event) => {
        event.preventDefault();
        frame.src = url;
      }).click();
      return true;
    },
  };

  const frame = document.createElement('iframe');
  const first = messageFrom('frame at /frame.html');
  frame.src = site + '/frame.html';
  document.body.appendChild(frame);
  const inside = await first;
  document.title = 'nav ready';
  const loaded = {};
  for (const [row, cancel] of Object.entries(rows)) {
    const url = site + '/x-' + row;
    const arrived = messageFrom('frame at /x-' + row);
    if (!cancel(url)) inside.postMessage({go: url}, '*');
    loaded[row] = await Promise.race([arrived.then(() => true), sleep(15000).then(() => false)]);
  }
  await report('cancelled', loaded);
  await openControls();
})();
