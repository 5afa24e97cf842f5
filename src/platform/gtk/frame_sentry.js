// The shell's isolated world in every frame below a window's top frame. A frame's script can
// send the top window away while it runs under the person's input: the gesture WebKit hands
// on to a frame with a message, to the timers and fetches it starts meanwhile, and gives to a
// frame the person clicks or types in (even one that keeps the focus in the page). WebKit does
// not say which frame started a navigation, so the frame says, before any listener of its own
// runs, that it was reached: for a while after that, a navigation of the top window that
// nothing ties to the page is not taken as the page's (see nav_witness.h).
(() => {
  // A frame of the app's own origin (not sandboxed away from it) can script the page anyway:
  // it is the app's.
  if (window.top === window || self.origin === '@@OV_ORIGIN@@') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers['@@OV_NAV_HANDLER@@'];
  if (!handler) return;
  // Said again at most this often; the shell holds each for longer than that and than any
  // gesture WebKit hands on without an event here lasts. Every message counts, the frame's own
  // too: a chain of messages carries a gesture on without end, and one the frame sends itself
  // can carry one it got from a window of its origin without an event here.
  const repeat = @@OV_FRAME_REPEAT_MS@@;
  let said = -Infinity;
  const reached = () => {
    const now = performance.now();
    if (now - said < repeat) return;
    said = now;
    handler.postMessage({kind: 'frame'});
  };
  // Whatever can run the frame's code inside the person's input: a message, the person's
  // input itself, and what the page does to the frame inside its own handler (focus, removal,
  // a new fragment).
  const types = ['message', 'messageerror', 'pointerdown', 'pointerup', 'mousedown', 'mouseup',
                 'click', 'auxclick', 'dblclick', 'contextmenu', 'keydown', 'keypress', 'keyup',
                 'touchstart', 'touchend', 'dragstart', 'dragend', 'drop', 'focus', 'blur',
                 'pagehide', 'popstate', 'hashchange'];
  for (const type of types) addEventListener(type, reached, true);
})();
