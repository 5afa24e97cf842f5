// Helpers shared by the navigation test pages.
window.sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves with the first message a frame or window of another origin posts with this text.
window.messageFrom = (text) => new Promise((resolve) => {
  window.addEventListener('message', function listen(event) {
    if (event.data === text) {
      window.removeEventListener('message', listen);
      resolve(event.source);
    }
  });
});

// A zone the test clicks: a link, or a button running `onclick`.
window.zone = function (id, left, top, what) {
  const element = document.createElement(what.href ? 'a' : 'button');
  element.id = id;
  element.className = 'zone';
  element.style.left = left + 'px';
  element.style.top = top + 'px';
  element.textContent = id;
  if (what.href) element.href = what.href;
  if (what.target) element.target = what.target;
  if (what.onclick) element.onclick = what.onclick;
  document.body.appendChild(element);
  return element;
};

// The page's own windows for the handler, one after the other: each test ends with them, so
// the test knows what came before has been decided. A navigation of the window that WebKit
// starts stops the page's loads in flight, the report among them; the second comes all the same.
window.openControls = async function () {
  window.open('ov-e2e-handler:control-1');
  try {
    await report('control', 1);
  } catch (e) {
    // stopped: see above
  }
  window.open('ov-e2e-handler:control-2');
};

// Resolves once the test has written `name` into the app folder.
window.untilFile = async function (name) {
  for (;;) {
    try {
      const answer = await fetch(name + '?t=' + Date.now(), {cache: 'no-store'});
      if (answer.ok) return;
    } catch (e) {
      // a load the window's navigation stopped: asked again
    }
    await sleep(100);
  }
};
