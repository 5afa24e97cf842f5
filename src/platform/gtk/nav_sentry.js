// The shell's isolated world in the app's own top-frame page. It tells the shell, through a
// message handler only this world can reach, that the document is one of the app's (by its
// effective origin, which no page script can change here; again when it comes back from the
// back-forward cache), whether the person's input goes to it or has left it, which addresses
// the page itself asked to go to (links it activated, forms it submitted, windows it opened,
// announced by nav_witness.js), and which navigations are its own window's. Every message
// leaves before the navigation it precedes, so the shell has it when WebKit asks; what did not
// happen after all (a link or form the page cancelled, a navigation that stayed in the
// document) is taken back.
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
  const go = (url, target, form, id, pending) => {
    if (url !== '') post({kind: 'go', url, target, form, id, pending});
  };
  // What was told under a number and did not happen is taken back at once, so no later
  // navigation of a frame to the same address counts as this page's: with it goes the link or
  // form that started it.
  let told = 0;
  const takeBack = (which) => {
    if (!which || which.back) return;
    which.back = true;
    post({kind: 'retract', id: which.id});
    takeBack(which.activation);
  };

  // A link the page activated or a form it submitted, by its event. It counts once the event
  // has ended without being cancelled, and is taken back when it ended cancelled (a router's
  // preventDefault): until then the page's listeners may still cancel it, and what they start
  // meanwhile (a frame they show the address in) is not the link's. Read when the event is back
  // at the window, after the page's listeners on its way (this listener is added after them)
  // and before the link or form goes; and on the next task all the same, for a page listener
  // that stopped the event before it came back.
  let activating = null;
  const announce = (event, url, target, form) => {
    if (url === '') return;
    const which = {id: ++told, url, form, back: false, settled: false};
    go(url, target, form, which.id, true);
    activating = which;
    const settle = (seen) => {
      // Another event of the type, dispatched by a listener of this one, is not this one.
      if (seen && seen !== event) return;
      removeEventListener(event.type, settle);
      if (which.settled) return;
      which.settled = true;
      if (event.defaultPrevented) {
        takeBack(which);
      } else {
        post({kind: 'confirm', id: which.id});
      }
    };
    addEventListener(event.type, settle);
    setTimeout(() => {
      settle();
      if (activating === which) activating = null;
    }, 0);
  };
  // Whether a navigation to `url` is the one the link or form being activated asked for (a GET
  // form adds its query).
  const startedBy = (which, url) => {
    if (!which || which.back) return false;
    const cut = (address) => address.split(which.form ? /[?#]/ : '#')[0];
    return cut(which.url) === cut(url);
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
    if (link) announce(event, link.url, targetOf(link.target ?? baseTarget()), false);
  };
  addEventListener('click', onLink, true);
  addEventListener('auxclick', onLink, true);

  // Read from the attributes: a form's own properties can be shadowed by its named fields.
  const formOf = (form, submitter) => {
    const action = attribute(submitter, 'formaction') ?? attribute(form, 'action') ?? '';
    const target = attribute(submitter, 'formtarget') ?? attribute(form, 'target') ?? baseTarget();
    return {url: absolute(action === '' ? document.URL : action), target: targetOf(target)};
  };
  addEventListener(
    'submit',
    (event) => {
      if (!(event.target instanceof HTMLFormElement)) return;
      const {url, target} = formOf(event.target, event.submitter);
      announce(event, url, target, true);
    },
    true,
  );
  // form.submit() and window.open(), which nothing cancels.
  document.addEventListener(
    '@@OV_NAV_EVENT@@',
    (event) => {
      if (event.target instanceof HTMLFormElement) {
        const {url, target} = formOf(event.target, null);
        go(url, target, true);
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
    let pending = null;
    const notLeaving = (which) => {
      if (pending === which) pending = null;
      takeBack(which);
    };
    navigation.addEventListener('navigate', (event) => {
      if (!event.isTrusted || event.hashChange || event.destination.sameDocument) return;
      if (typeof event.downloadRequest === 'string') return;
      const url = event.destination.url;
      const which = {id: ++told, url, back: false};
      // A link or form being activated starts its navigation now: what becomes of the one
      // becomes of the other (a listener that cancels or intercepts it).
      if (startedBy(activating, url)) which.activation = activating;
      go(url, 'top', false, which.id);
      pending = which;
      setTimeout(() => {
        if (event.defaultPrevented) notLeaving(which);
        if (pending === which) pending = null;
      }, 0);
    });
    navigation.addEventListener('navigateerror', (event) => {
      if (event.isTrusted) notLeaving(pending);
    });
    navigation.addEventListener('currententrychange', (event) => {
      const entry = navigation.currentEntry;
      if (event.isTrusted && pending && entry && entry.url === pending.url) notLeaving(pending);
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
