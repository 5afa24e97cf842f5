// The page callbacks the shell evaluates: the open-files queue, window and
// account events, control messages with their one-time reply, and the
// fullscreen hook.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeIpc, makeWindow, plain, settle } from './harness.mjs';

function bridge(answer = () => Promise.resolve(null), flags = [true, true]) {
  const ipc = new FakeIpc(answer);
  const env = makeWindow({ ipc, flags });
  return { ...env, api: env.win.orvaneDesktop };
}

function recorder() {
  const calls = [];
  const fn = (...args) => { calls.push(args); };
  fn.calls = calls;
  return fn;
}

// ---- open files ----------------------------------------------------------------

test('__ovDesktopOpen ignores anything but a non-empty array', () => {
  const { api, win } = bridge();
  for (const value of [[], null, undefined, '/a.ovd', 3, { length: 1, 0: '/a.ovd' }]) win.__ovDesktopOpen(value);
  const listener = recorder();
  api.onOpenFiles(listener);
  assert.equal(listener.calls.length, 0);
  win.__ovDesktopOpen([]);
  win.__ovDesktopOpen('/b');
  assert.equal(listener.calls.length, 0);
});

test('lists that arrive before a listener reach it later as separate calls in order', () => {
  const { api, win } = bridge();
  const first = ['/a.ovd', '/b.ovd'];
  win.__ovDesktopOpen(first);
  win.__ovDesktopOpen(['/c.ovd']);
  first.push('/late');
  const listener = recorder();
  api.onOpenFiles(listener);
  assert.deepEqual(listener.calls.map((args) => plain(args)), [[['/a.ovd', '/b.ovd']], [['/c.ovd']]]);
  assert.notEqual(listener.calls[0][0], first, 'a copy');
  // Nothing is handed twice, neither to the same listener nor to a new one.
  const next = recorder();
  api.onOpenFiles(next);
  assert.equal(next.calls.length, 0);
  assert.equal(listener.calls.length, 2);
});

test('with a listener set, a list goes straight to it as a copy', () => {
  const { api, win } = bridge();
  const listener = recorder();
  api.onOpenFiles(listener);
  const list = ['/x.ovsheets'];
  win.__ovDesktopOpen(list);
  assert.equal(listener.calls.length, 1);
  assert.deepEqual(plain(listener.calls[0][0]), ['/x.ovsheets']);
  assert.notEqual(listener.calls[0][0], list);
  assert.ok(Array.isArray(listener.calls[0][0]));
});

test('a listener that throws ends the hand-over and leaves the other lists queued', () => {
  const { api, win } = bridge();
  win.__ovDesktopOpen(['/1']);
  win.__ovDesktopOpen(['/2']);
  win.__ovDesktopOpen(['/3']);
  const seen = [];
  assert.throws(() => api.onOpenFiles((list) => { seen.push(list[0]); throw new Error('page bug'); }), { message: 'page bug' });
  assert.deepEqual(seen, ['/1']);
  const listener = recorder();
  api.onOpenFiles(listener);
  assert.deepEqual(listener.calls.map((args) => args[0][0]), ['/2', '/3']);
});

test('a listener that throws on a live list loses only that list', () => {
  const { api, win } = bridge();
  let fail = true;
  const seen = [];
  api.onOpenFiles((list) => { seen.push(list[0]); if (fail) throw new Error('once'); });
  assert.throws(() => win.__ovDesktopOpen(['/1']), { message: 'once' });
  fail = false;
  win.__ovDesktopOpen(['/2']);
  assert.deepEqual(seen, ['/1', '/2']);
});

test('onOpenFiles with a non-function clears the listener and lists queue again', () => {
  for (const value of [null, undefined, 'fn', {}, 0]) {
    const { api, win } = bridge();
    const old = recorder();
    api.onOpenFiles(old);
    win.__ovDesktopOpen(['/1']);
    assert.equal(api.onOpenFiles(value), undefined);
    win.__ovDesktopOpen(['/2']);
    win.__ovDesktopOpen(['/3']);
    assert.deepEqual(old.calls.map((args) => args[0][0]), ['/1'], String(value));
    const listener = recorder();
    api.onOpenFiles(listener);
    assert.deepEqual(listener.calls.map((args) => args[0][0]), ['/2', '/3'], String(value));
  }
});

test('a later onOpenFiles replaces the earlier listener', () => {
  const { api, win } = bridge();
  const first = recorder();
  const second = recorder();
  api.onOpenFiles(first);
  api.onOpenFiles(second);
  win.__ovDesktopOpen(['/a']);
  assert.equal(first.calls.length, 0);
  assert.equal(second.calls.length, 1);
});

test('a listener that clears itself stops the hand-over', () => {
  const { api, win } = bridge();
  win.__ovDesktopOpen(['/1']);
  win.__ovDesktopOpen(['/2']);
  const seen = [];
  api.onOpenFiles((list) => { seen.push(list[0]); api.onOpenFiles(null); });
  assert.deepEqual(seen, ['/1']);
  const listener = recorder();
  api.onOpenFiles(listener);
  assert.deepEqual(listener.calls.map((args) => args[0][0]), ['/2']);
});

// ---- window and account events ---------------------------------------------------

const EVENT_CASES = [
  ['windows', '__ovDesktopWindows', (api, fn) => api.windows.onChange(fn), { id: 'app-draw-1', type: 'opened' }],
  ['account', '__ovDesktopAccount', (api, fn) => api.account.onChange(fn), { state: 'signed_out', reason: 'revoked' }],
];

for (const [name, callback, setListener, event] of EVENT_CASES) {
  test(`${callback} hands the event to the ${name} listener, and drops it without one`, () => {
    const { api, win } = bridge();
    win[callback](event);
    const listener = recorder();
    assert.equal(setListener(api, listener), undefined);
    assert.equal(listener.calls.length, 0, 'no queue for events');
    win[callback](event);
    assert.equal(listener.calls.length, 1);
    assert.equal(listener.calls[0][0], event);
    const next = recorder();
    setListener(api, next);
    win[callback](event);
    assert.equal(listener.calls.length, 1);
    assert.equal(next.calls.length, 1);
    setListener(api, 'not a function');
    win[callback](event);
    assert.equal(next.calls.length, 1);
  });
}

test('callbacks work when the flags removed the parts that set their listeners', async () => {
  const { win, ipc } = bridge(undefined, [false, false]);
  win.__ovDesktopWindows({ id: 'main', type: 'focus' });
  win.__ovDesktopAccount({ state: 'signed_in' });
  win.__ovDesktopOpen(['/a']);
  win.__ovDesktopControl(3, { jsonrpc: '2.0', id: 1, method: 'ping' }, { id: 'control:1' });
  await settle();
  assert.deepEqual(ipc.calls.map((c) => [c.name, plain(c.payload)]),
    [['ov_control_reply', { id: 3, answer: null, missing: true }]]);
});

// ---- control messages ---------------------------------------------------------------

function replies(ipc) {
  return ipc.calls.filter((c) => c.name === 'ov_control_reply').map((c) => plain(c.payload));
}

const internalError = (id) => ({ jsonrpc: '2.0', id, error: { code: -32603, message: 'Internal error' } });

test('without a control listener every message is answered as missing', async () => {
  const { api, ipc, win } = bridge();
  win.__ovDesktopControl(1, { id: 1 }, { id: 's' });
  api.control.onRequest(() => {});
  api.control.onRequest(null);
  win.__ovDesktopControl(2, { id: 2 }, { id: 's' });
  await settle();
  assert.deepEqual(replies(ipc), [{ id: 1, answer: null, missing: true }, { id: 2, answer: null, missing: true }]);
});

test('the listener gets the message, the caller and a reply that works once', async () => {
  const { api, ipc, win } = bridge();
  const message = { id: 9, jsonrpc: '2.0', method: 'tools/list' };
  const caller = { id: 'mcp-session' };
  let got;
  api.control.onRequest((...args) => {
    got = args;
    args[2]({ jsonrpc: '2.0', id: 9, result: {} });
    args[2]({ second: true });
  });
  win.__ovDesktopControl(41, message, caller);
  got[2]('third');
  await settle();
  assert.equal(got[0], message);
  assert.equal(got[1], caller);
  assert.equal(typeof got[2], 'function');
  assert.deepEqual(replies(ipc), [{ id: 41, answer: { jsonrpc: '2.0', id: 9, result: {} } }]);
});

// [reply argument, answer sent]
for (const [arg, answer] of [[undefined, null], [null, null], [0, 0], ['', ''], [false, false], [[1], [1]]]) {
  test(`reply(${JSON.stringify(arg)}) sends answer ${JSON.stringify(answer)}`, async () => {
    const { api, ipc, win } = bridge();
    api.control.onRequest((m, c, reply) => (arg === undefined ? reply() : reply(arg)));
    win.__ovDesktopControl(5, { id: 1 }, { id: 's' });
    await settle();
    assert.deepEqual(replies(ipc), [{ id: 5, answer }]);
  });
}

test('a listener may reply later, once', async () => {
  const { api, ipc, win } = bridge();
  const pending = [];
  api.control.onRequest((m, c, reply) => { pending.push(reply); });
  win.__ovDesktopControl(7, { id: 'a' }, { id: 's1' });
  win.__ovDesktopControl(8, { id: 'b' }, { id: 's2' });
  await settle();
  assert.equal(replies(ipc).length, 0);
  pending[1]('for 8');
  pending[0]('for 7');
  pending[0]('again');
  await settle();
  assert.deepEqual(replies(ipc), [{ id: 8, answer: 'for 8' }, { id: 7, answer: 'for 7' }]);
});

// [message, id in the error]
const THROW_CASES = [
  [{ jsonrpc: '2.0', id: 12, method: 'x' }, 12],
  [{ id: 'req-1' }, 'req-1'],
  [{ id: 0 }, 0],
  [{ id: null }, null],
  [{ method: 'notify' }, null],
  [null, null],
  [undefined, null],
  ['text', null],
];

for (const [message, id] of THROW_CASES) {
  test(`a listener that throws before replying to ${JSON.stringify(message)} sends -32603 with id ${JSON.stringify(id)}`, async () => {
    const { api, ipc, win } = bridge();
    api.control.onRequest(() => { throw new Error('listener failed'); });
    assert.doesNotThrow(() => win.__ovDesktopControl(3, message, { id: 's' }));
    await settle();
    assert.deepEqual(replies(ipc), [{ id: 3, answer: internalError(id) }]);
  });
}

test('a listener that throws after replying sends nothing more', async () => {
  const { api, ipc, win } = bridge();
  api.control.onRequest((m, c, reply) => { reply('done'); throw new Error('after'); });
  win.__ovDesktopControl(4, { id: 1 }, { id: 's' });
  await settle();
  assert.deepEqual(replies(ipc), [{ id: 4, answer: 'done' }]);
});

test('an async listener that fails before replying sends -32603; after replying nothing more', async () => {
  const { api, ipc, win } = bridge();
  api.control.onRequest(async (m, c, reply) => {
    if (m.id === 2) reply('ok');
    throw new Error('async failure');
  });
  win.__ovDesktopControl(1, { id: 1 }, { id: 's' });
  win.__ovDesktopControl(2, { id: 2 }, { id: 's' });
  await settle();
  assert.deepEqual(replies(ipc), [{ id: 2, answer: 'ok' }, { id: 1, answer: internalError(1) }]);
});

test('a listener that returns without replying leaves the reply to later', async () => {
  for (const value of [5, 'x', {}, { then: 1 }, Promise.resolve('not an answer')]) {
    const { api, ipc, win } = bridge();
    api.control.onRequest(() => value);
    win.__ovDesktopControl(1, { id: 1 }, { id: 's' });
    await settle();
    assert.equal(replies(ipc).length, 0);
  }
});

test('failures of the reply invocation are swallowed', async () => {
  const modes = [() => Promise.reject('not_allowed: only the hub'), () => { throw new Error('gone'); }];
  for (const answer of modes) {
    const { api, ipc, win } = bridge(answer);
    assert.doesNotThrow(() => win.__ovDesktopControl(1, { id: 1 }, { id: 's' }));
    api.control.onRequest((m, c, reply) => { assert.equal(reply('x'), undefined); });
    assert.doesNotThrow(() => win.__ovDesktopControl(2, { id: 2 }, { id: 's' }));
    api.control.onRequest(() => { throw new Error('x'); });
    assert.doesNotThrow(() => win.__ovDesktopControl(3, { id: 3 }, { id: 's' }));
    await settle();
    assert.equal(replies(ipc).length, 3);
  }
});

// ---- fullscreen ------------------------------------------------------------------------

test('fullscreen changes of the document set the window fullscreen', async () => {
  for (const flags of [[true, true], [false, false]]) {
    const { ipc, document } = bridge(undefined, flags);
    const [hook] = document.listeners;
    assert.equal(hook.type, 'fullscreenchange');
    const states = [[{ tagName: 'CANVAS' }, true], [null, false], [{ tagName: 'DIV' }, true], [undefined, false]];
    for (const [element] of states) {
      document.fullscreenElement = element;
      document.fire('fullscreenchange');
    }
    await settle();
    assert.deepEqual(ipc.calls.map((c) => [c.name, plain(c.payload)]),
      states.map(([, on]) => ['ov_set_fullscreen', { on }]));
  }
});

test('failures of the fullscreen call are swallowed', async () => {
  for (const answer of [() => Promise.reject('Command ov_set_fullscreen not found'), () => { throw new Error('gone'); }]) {
    const { ipc, document } = bridge(answer);
    document.fullscreenElement = {};
    assert.doesNotThrow(() => document.fire('fullscreenchange'));
    await settle();
    assert.equal(ipc.calls.length, 1);
  }
});
