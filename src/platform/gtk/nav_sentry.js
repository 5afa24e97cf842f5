// The shell's isolated world in the app's own top-frame page. It tells the shell, through a
// message handler only this world can reach, that the document is one of the app's (by its
// effective origin, which no page script can change here; again when it comes back from the
// back-forward cache), whether the person's input goes to it or has left it, which addresses
// the page itself asked to go to (links it activated, forms it submitted, windows it opened,
// announced by nav_witness.js), and which navigations are its own window's. Every message
// leaves before the navigation it precedes, so the shell has it when WebKit asks.
(() => {
  if (window.top !== window || self.origin !== '@@OV_ORIGIN@@') return;
  // WebKit runs a window's scripts in the pages it opens too, and their messages reach this
  // window's handler. Only the window's own view has the mark; read here, where no page's
  // script reaches, it cannot be faked.
  if (!navigator.userAgent.endsWith('@@OV_MARKER@@')) return;
  const handler = window.webkit.messageHandlers['@@OV_NAV_HANDLER@@'];
  const post = (message) => handler.postMessage(message);
  post({kind: 'page'});

  const absolute = (url) => {
    try {
      return new URL(url, document.baseURI).href;
    } catch (e) {
      return '';
    }
  };
  const attribute = (element, name) =>
    element && element.hasAttribute(name) ? element.getAttribute(name) : null;
  const baseTarget = () => attribute(document.querySelector('base[target]'), 'target') ?? '';

  // Where a navigation with this target name lands, seen from this document.
  const targetOf = (name) => {
    const lower = name.toLowerCase();
    if (name === '' || lower === '_self' || lower === '_top' || lower === '_parent') return 'main';
    if (lower === '_blank') return 'new';
    for (const frame of document.querySelectorAll('iframe, frame, object')) {
      if (frame.getAttribute('name') === name) return 'frame';
    }
    return window.name === name ? 'main' : 'new';
  };
  const go = (url, target, form, id) => {
    if (url !== '') post({kind: 'go', url, target, form, id});
  };

  const linkOf = (event) => {
    for (const node of event.composedPath()) {
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) {
        if (node.hasAttribute('href')) return {url: node.href, target: attribute(node, 'target')};
      } else if (node instanceof SVGAElement) {
        const href =
          attribute(node, 'href') ?? node.getAttributeNS('http://www.w3.org/1999/xlink', 'href');
        if (href !== null) return {url: absolute(href), target: attribute(node, 'target')};
      }
    }
    return null;
  };
  const onLink = (event) => {
    const link = linkOf(event);
    if (link) go(link.url, targetOf(link.target ?? baseTarget()), false);
  };
  addEventListener('click', onLink, true);
  addEventListener('auxclick', onLink, true);

  // Read from the attributes: a form's own properties can be shadowed by its named fields.
  const onForm = (form, submitter) => {
    const action = attribute(submitter, 'formaction') ?? attribute(form, 'action') ?? '';
    const target = attribute(submitter, 'formtarget') ?? attribute(form, 'target') ?? baseTarget();
    go(absolute(action === '' ? document.URL : action), targetOf(target), true);
  };
  addEventListener(
    'submit',
    (event) => {
      if (event.target instanceof HTMLFormElement) onForm(event.target, event.submitter);
    },
    true,
  );
  document.addEventListener(
    '@@OV_NAV_EVENT@@',
    (event) => {
      if (event.target instanceof HTMLFormElement) {
        onForm(event.target, null);
        return;
      }
      if (event.target !== document) return;
      let asked;
      try {
        asked = JSON.parse(String(event.detail));
      } catch (e) {
        return;
      }
      if (!asked || typeof asked.url !== 'string' || typeof asked.target !== 'string') return;
      const url = asked.url === '' ? 'about:blank' : absolute(asked.url);
      go(url, asked.target === '' ? 'new' : targetOf(asked.target), false);
    },
    true,
  );

  // Navigations of this window, whoever started them, and no frame's: a link or form of a
  // frame, or a script of another window, leaves no trace here. (The Navigation API tells only
  // of fetchable addresses, and only when the one who navigates may script this document.)
  // One that does not leave the document after all is taken back at once, so no later
  // navigation of a frame to the same address counts as this window's: a page listener
  // cancelled it (WebKit then ends it with navigateerror; its cancel flag is read again on
  // the next task all the same), it was cut short by a newer one (navigateerror too), or it
  // stayed in the document (intercepted, which changes the current entry at once). Those that
  // never leave it (pushState, a fragment) are not told at all.
  if (window.navigation) {
    let told = 0;
    let pending = null;
    const takeBack = (which) => {
      if (!which || which.back) return;
      which.back = true;
      if (pending === which) pending = null;
      post({kind: 'retract', id: which.id});
    };
    navigation.addEventListener('navigate', (event) => {
      if (!event.isTrusted || event.hashChange || event.destination.sameDocument) return;
      if (typeof event.downloadRequest === 'string') return;
      const which = {id: ++told, url: event.destination.url, back: false};
      go(which.url, 'top', false, which.id);
      pending = which;
      setTimeout(() => {
        if (event.defaultPrevented) takeBack(which);
        if (pending === which) pending = null;
      }, 0);
    });
    navigation.addEventListener('navigateerror', (event) => {
      if (event.isTrusted) takeBack(pending);
    });
    navigation.addEventListener('currententrychange', (event) => {
      const entry = navigation.currentEntry;
      if (event.isTrusted && pending && entry && entry.url === pending.url) takeBack(pending);
    });
  }

  // The person's input reaches this document, or has left it (for a frame or another window).
  let input = false;
  const onInput = (event) => {
    if (event.isTrusted && !input) {
      input = true;
      post({kind: 'input'});
    }
  };
  for (const type of ['pointerdown', 'mousedown', 'keydown', 'touchstart']) {
    addEventListener(type, onInput, true);
  }
  addEventListener(
    'blur',
    (event) => {
      if (event.target === window && input) {
        input = false;
        post({kind: 'blur'});
      }
    },
    true,
  );

  // Back from the back-forward cache: the same document, but the shell forgot all it was told
  // when the window left it, and this script does not run again.
  addEventListener('pagehide', (event) => {
    if (event.isTrusted) input = false;
  });
  addEventListener('pageshow', (event) => {
    if (event.isTrusted && event.persisted) post({kind: 'page'});
  });
})();
