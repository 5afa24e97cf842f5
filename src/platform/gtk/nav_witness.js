// Main world of the app's own top-frame page. Links and form submissions can be seen from the
// shell's isolated world (nav_sentry.js), but window.open() and form.submit() leave no trace
// there, so they announce themselves first with an event on the page's own document, which no
// frame of another origin can reach. Not in the pages a window opens (see web_view.h).
(() => {
  if (window.top !== window || '@@OV_POPUP@@' in window) return;
  if (!navigator.userAgent.endsWith('@@OV_MARKER@@')) return;
  const event = '@@OV_NAV_EVENT@@';
  const apply = Reflect.apply;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Announcement = CustomEvent;
  const Form = HTMLFormElement;
  const text = String;
  const announce = (target, detail) => {
    apply(dispatch, target, [new Announcement(event, {detail})]);
  };

  const nativeOpen = window.open;
  Object.defineProperty(window, 'open', {
    value: function open(url, target, features) {
      const address = url === undefined ? '' : text(url);
      const name = target === undefined ? '' : text(target);
      const settings = features === undefined ? '' : text(features);
      announce(document, JSON.stringify({url: address, target: name}));
      return apply(nativeOpen, this, [address, name, settings]);
    },
    writable: true,
    enumerable: true,
    configurable: true,
  });

  const nativeSubmit = Form.prototype.submit;
  Object.defineProperty(Form.prototype, 'submit', {
    value: function submit() {
      if (this instanceof Form) announce(this, 'submit');
      return apply(nativeSubmit, this, []);
    },
    writable: true,
    enumerable: true,
    configurable: true,
  });
})();
