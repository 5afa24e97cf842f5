// Start of the bridge: which members exist, their order and attributes,
// freezing, and the windows in which nothing is defined.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeDocument, FakeIpc, makeWindow, settle } from './harness.mjs';

const CALLBACKS = ['__ovDesktopWindows', '__ovDesktopControl', '__ovDesktopAccount', '__ovDesktopOpen'];
const DEFINED = ['orvaneDesktop', ...CALLBACKS];
const TOP = ['version', 'openDialog', 'saveDialog', 'openFolderDialog', 'readFile', 'writeFile',
  'stat', 'listDir', 'launchFiles', 'onOpenFiles', 'info'];
const MEMBERS = {
  account: ['status', 'signIn', 'cancel', 'signOut', 'openDevicePage', 'open', 'closeWindow', 'onChange'],
  cloud: ['request'],
  windows: ['open', 'list', 'focus', 'focusHub', 'closeSelf', 'onChange'],
  control: ['start', 'stop', 'server', 'newToken', 'dropSession', 'onRequest'],
  updates: ['status', 'check', 'setAuto'],
};

function setFlags(env, value) {
  env.win.__ovShellFlags = value;
}

const FLAG_CASES = [
  { name: 'account on, suite on', flags: [true, true], parts: ['account', 'cloud', 'windows', 'control', 'updates'] },
  { name: 'account on, suite off', flags: [true, false], parts: ['account', 'cloud', 'updates'] },
  { name: 'account off, suite on', flags: [false, true], parts: ['windows', 'control', 'updates'] },
  { name: 'account off, suite off', flags: [false, false], parts: ['updates'] },
  { name: 'no flags object', flags: null, parts: ['account', 'cloud', 'updates'] },
  { name: 'flags null', flags: null, set: null, parts: ['account', 'cloud', 'updates'] },
  // Only exactly false drops sign-in, only exactly true keeps the suite parts.
  { name: 'flags not booleans', flags: null, set: { account: 0, suite: 1 }, parts: ['account', 'cloud', 'updates'] },
  { name: 'flags suite "true"', flags: null, set: { account: null, suite: 'true' }, parts: ['account', 'cloud', 'updates'] },
];

for (const c of FLAG_CASES) {
  test(`members and their order: ${c.name}`, () => {
    const env = makeWindow({ flags: c.flags, run: false });
    if ('set' in c) setFlags(env, c.set);
    env.run();
    const api = env.win.orvaneDesktop;
    assert.deepEqual([...Object.keys(api)], [...TOP, ...c.parts]);
    assert.equal(api.version, 1);
    for (const part of c.parts) {
      assert.deepEqual([...Object.keys(api[part])], MEMBERS[part], part);
      for (const key of MEMBERS[part]) assert.equal(typeof api[part][key], 'function', `${part}.${key}`);
    }
    for (const key of TOP.slice(1)) assert.equal(typeof api[key], 'function', key);
    // The callbacks exist whatever the flags say.
    for (const name of CALLBACKS) assert.equal(typeof env.win[name], 'function', name);
    // The fullscreen hook too.
    assert.equal(env.document.listeners.filter((l) => l.type === 'fullscreenchange').length, 1);
  });
}

test('window gets exactly the API and the four callbacks', () => {
  const env = makeWindow({ run: false });
  const before = new Set(Object.getOwnPropertyNames(env.win));
  env.run();
  const added = Object.getOwnPropertyNames(env.win).filter((n) => !before.has(n) && !(n in globalThis));
  assert.deepEqual(added.sort(), [...DEFINED].sort());
});

test('property attributes of the API and the callbacks', () => {
  const { win } = makeWindow();
  const api = Object.getOwnPropertyDescriptor(win, 'orvaneDesktop');
  assert.equal(api.writable, false);
  assert.equal(api.configurable, false);
  assert.equal(api.enumerable, true);
  assert.ok(Object.keys(win).includes('orvaneDesktop'));
  for (const name of CALLBACKS) {
    const d = Object.getOwnPropertyDescriptor(win, name);
    assert.deepEqual([d.writable, d.configurable, d.enumerable], [false, false, false], name);
    assert.ok(!Object.keys(win).includes(name), name);
  }
});

test('the API object and its member objects are frozen and cannot be replaced', () => {
  const env = makeWindow();
  const { win } = env;
  const api = win.orvaneDesktop;
  assert.ok(Object.isFrozen(api));
  for (const part of Object.keys(MEMBERS)) assert.ok(Object.isFrozen(api[part]), part);
  // Page scripts may run in strict mode (the change throws) or not (it is
  // ignored); either way everything stays in place.
  const strictThrows = [
    'window.orvaneDesktop = {}',
    'window.orvaneDesktop.readFile = null',
    'window.orvaneDesktop.account.signIn = null',
    'window.orvaneDesktop.extra = 1',
    'delete window.orvaneDesktop.updates',
    'Object.defineProperty(window, "orvaneDesktop", { value: 1 })',
    ...CALLBACKS.map((n) => `window.${n} = null`),
  ];
  for (const code of strictThrows) {
    assert.throws(() => env.eval(`'use strict'; ${code}`), (e) => e.name === 'TypeError', code);
  }
  for (const code of [...strictThrows.slice(0, 5), 'delete window.orvaneDesktop', ...CALLBACKS.flatMap((n) => [`window.${n} = null`, `delete window.${n}`])]) {
    env.eval(code);
  }
  assert.equal(win.orvaneDesktop, api);
  assert.equal(typeof api.readFile, 'function');
  assert.equal(typeof api.account.signIn, 'function');
  assert.equal(api.extra, undefined);
  for (const name of CALLBACKS) assert.equal(typeof win[name], 'function', name);
});

const NOTHING_CASES = [
  { name: 'an iframe (top is another window)', top: {} },
  { name: 'top cannot be read', top: () => { throw new Error('blocked'); } },
  { name: 'no invocation object', ipc: 'none' },
  { name: 'invocation object null', ipc: null },
  { name: 'invoke missing', ipc: {} },
  { name: 'invoke not a function', ipc: { invoke: 'ov_info' } },
  { name: 'invocation object cannot be read', ipc: 'getter' },
];

for (const c of NOTHING_CASES) {
  test(`nothing is defined in ${c.name}`, () => {
    const document = new FakeDocument();
    const env = makeWindow({ top: c.top ?? 'self', ipc: c.ipc === 'getter' ? 'none' : 'ipc' in c ? c.ipc : new FakeIpc(), document, run: false });
    if (c.ipc === 'getter') {
      Object.defineProperty(env.win, '__ovShellIpc', { get() { throw new Error('no'); } });
    }
    env.run();
    for (const name of DEFINED) assert.ok(!(name in env.win), name);
    assert.equal(document.listeners.length, 0);
    if (env.ipc instanceof FakeIpc) assert.equal(env.ipc.calls.length, 0);
  });
}

test('a second run in the same window defines nothing new', async () => {
  const env = makeWindow();
  const { win } = env;
  const first = Object.fromEntries(DEFINED.map((n) => [n, win[n]]));
  const second = new FakeIpc();
  win.__ovShellIpc = second.object;
  env.run();
  for (const name of DEFINED) assert.equal(win[name], first[name], name);
  assert.equal(env.document.listeners.length, 1);
  await win.orvaneDesktop.info();
  assert.deepEqual(env.ipc.names(), ['ov_info']);
  assert.equal(second.calls.length, 0);
});

test('what the bridge uses is taken at start, later page changes do not reach it', async () => {
  const ipc = new FakeIpc((call) => {
    if (call.name === 'ov_cloud_request') {
      return new Uint8Array([0, 200, 0, 0, 0, 2, 0x7b, 0x7d, 0x31]).buffer;
    }
    return 'ok';
  });
  const env = makeWindow({ ipc });
  const { win } = env;
  const other = new FakeIpc();
  win.__ovShellIpc.invoke = other.object.invoke;
  win.__ovShellIpc = other.object;
  env.eval(`
    JSON.parse = () => { throw new Error('page JSON'); };
    JSON.stringify = () => { throw new Error('page JSON'); };
    Array.prototype.push = () => { throw new Error('page push'); };
    Uint8Array.prototype.set = () => { throw new Error('page set'); };
    String.prototype.toUpperCase = () => 'PAGE';
    window.encodeURIComponent = () => 'page';
  `);
  const api = win.orvaneDesktop;
  assert.equal(await api.info(), 'ok');
  await api.writeFile('a b', new Uint8Array(1));
  const res = await api.cloud.request({ method: 'post', body: { a: 1 } });
  assert.equal(res.status, 200);
  assert.equal(res.json(), 1);
  win.__ovDesktopOpen(['/x']);
  await settle();
  assert.equal(other.calls.length, 0);
  assert.deepEqual(ipc.names(), ['ov_info', 'ov_write_file', 'ov_cloud_request']);
  assert.equal(ipc.calls[1].options.headers['x-ov-path'], 'a%20b');
  assert.equal(ipc.calls[2].options.headers['x-ov-method'], 'POST');
  // The invocation keeps its own object as `this`.
  assert.equal(ipc.calls[0].receiver, ipc.object);
});

test('without a document the API is still defined', () => {
  const env = makeWindow({ document: null });
  assert.equal(typeof env.win.orvaneDesktop, 'object');
});
