// The methods' commands and payloads, the error mapping, and the byte
// handling of readFile and writeFile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeIpc, bytesOf, makeWindow, plain, settle } from './harness.mjs';

function bridge(answer) {
  const ipc = new FakeIpc(answer);
  const env = makeWindow({ ipc });
  return { ...env, api: env.win.orvaneDesktop };
}

// [call, command, payload]
const COMMANDS = [
  [(d) => d.openDialog(), 'ov_open_dialog', { opts: { multiple: false, filters: [], title: null } }],
  [(d) => d.openDialog({}), 'ov_open_dialog', { opts: { multiple: false, filters: [], title: null } }],
  [(d) => d.openDialog(null), 'ov_open_dialog', { opts: { multiple: false, filters: [], title: null } }],
  [(d) => d.openDialog({ multiple: 1, filters: [{ name: 'Drawings', extensions: ['ovd'] }], title: 'Open', extra: 1 }),
    'ov_open_dialog', { opts: { multiple: true, filters: [{ name: 'Drawings', extensions: ['ovd'] }], title: 'Open' } }],
  [(d) => d.openDialog({ multiple: 'no', filters: null, title: '' }), 'ov_open_dialog',
    { opts: { multiple: true, filters: [], title: null } }],
  [(d) => d.saveDialog(), 'ov_save_dialog', { opts: { defaultPath: null, filters: [], title: null } }],
  [(d) => d.saveDialog({ defaultPath: '' }), 'ov_save_dialog', { opts: { defaultPath: null, filters: [], title: null } }],
  [(d) => d.saveDialog({ defaultPath: '/home/u/a.ovd', filters: [{ name: 'A', extensions: ['a'] }], title: 'Save as' }),
    'ov_save_dialog', { opts: { defaultPath: '/home/u/a.ovd', filters: [{ name: 'A', extensions: ['a'] }], title: 'Save as' } }],
  [(d) => d.openFolderDialog(), 'ov_open_folder_dialog', { opts: { title: null } }],
  [(d) => d.openFolderDialog({ title: 'Pick', multiple: true }), 'ov_open_folder_dialog', { opts: { title: 'Pick' } }],
  [(d) => d.stat('/home/u/a b.ovd'), 'ov_stat', { path: '/home/u/a b.ovd' }],
  [(d) => d.stat(7), 'ov_stat', { path: '7' }],
  [(d) => d.listDir('/home/u'), 'ov_list_dir', { path: '/home/u' }],
  [(d) => d.listDir({ toString: () => '/t' }), 'ov_list_dir', { path: '/t' }],
  [(d) => d.launchFiles(), 'ov_launch_files', {}],
  [(d) => d.info(), 'ov_info', {}],
  [(d) => d.account.status(), 'ov_account_status', {}],
  [(d) => d.account.signIn(), 'ov_account_sign_in', {}],
  [(d) => d.account.cancel(), 'ov_account_cancel', {}],
  [(d) => d.account.signOut(), 'ov_account_sign_out', {}],
  [(d) => d.account.openDevicePage(), 'ov_account_open_device', {}],
  [(d) => d.account.open(), 'ov_account_window', {}],
  [(d) => d.account.closeWindow(), 'ov_close_window', {}],
  [(d) => d.windows.open({}), 'ov_windows_open', { args: { app: '', paths: [], search: '' } }],
  [(d) => d.windows.open(), 'ov_windows_open', { args: { app: '', paths: [], search: '' } }],
  [(d) => d.windows.open({ app: 'draw', paths: ['/a.ovd', 5, null], search: '?doc=7' }), 'ov_windows_open',
    { args: { app: 'draw', paths: ['/a.ovd', '5', 'null'], search: '?doc=7' } }],
  [(d) => d.windows.open({ app: 7, paths: null, search: 0 }), 'ov_windows_open', { args: { app: '7', paths: [], search: '' } }],
  [(d) => d.windows.list(), 'ov_windows_list', {}],
  [(d) => d.windows.focus('app-draw-1'), 'ov_windows_focus', { id: 'app-draw-1' }],
  [(d) => d.windows.focus(), 'ov_windows_focus', { id: 'undefined' }],
  [(d) => d.windows.focusHub(), 'ov_windows_focus_hub', {}],
  [(d) => d.windows.closeSelf(), 'ov_close_window', {}],
  [(d) => d.control.start(), 'ov_control_start', {}],
  [(d) => d.control.stop(), 'ov_control_stop', {}],
  [(d) => d.control.server(), 'ov_control_server', {}],
  [(d) => d.control.newToken(), 'ov_control_new_token', {}],
  [(d) => d.control.dropSession('s-1'), 'ov_control_drop_session', { id: 's-1' }],
  [(d) => d.control.dropSession(12), 'ov_control_drop_session', { id: '12' }],
  [(d) => d.updates.status(), 'ov_updates_status', {}],
  [(d) => d.updates.check(), 'ov_updates_check', {}],
  [(d) => d.updates.setAuto(), 'ov_updates_set_auto', { on: false }],
  [(d) => d.updates.setAuto(true), 'ov_updates_set_auto', { on: true }],
  [(d) => d.updates.setAuto('yes'), 'ov_updates_set_auto', { on: true }],
  [(d) => d.updates.setAuto(0), 'ov_updates_set_auto', { on: false }],
];

for (const [run, name, payload] of COMMANDS) {
  test(`${run.toString().slice(6)} invokes ${name} with ${JSON.stringify(payload)}`, async () => {
    const answer = { from: name };
    const { api, ipc } = bridge(() => Promise.resolve(answer));
    const result = await run(api);
    assert.equal(ipc.calls.length, 1);
    const [call] = ipc.calls;
    assert.equal(call.name, name);
    assert.deepEqual(plain(call.payload), payload);
    assert.equal(call.options, undefined);
    // The command's JSON value is passed on as it came.
    assert.equal(result, answer);
  });
}

test('methods pass on every kind of JSON value, null included', async () => {
  for (const value of [null, false, 0, '', 'current', [], ['/a', '/b'], { size: 3 }]) {
    const { api } = bridge(() => Promise.resolve(value));
    assert.equal(await api.stat('/a'), value);
  }
});

test('windows.open sends a paths value that is no array on for the shell to refuse', async () => {
  const { api, ipc } = bridge(() => Promise.reject('invalid args `args` for command `ov_windows_open`: bad paths'));
  await assert.rejects(api.windows.open({ app: 'draw', paths: '/a.ovd' }), { code: 'error' });
  assert.deepEqual(plain(ipc.calls[0].payload), { args: { app: 'draw', paths: '/a.ovd', search: '' } });
});

test('an argument that cannot be made text rejects the promise and invokes nothing', async () => {
  const { api, ipc } = bridge();
  const bad = { toString() { throw new Error('no text'); } };
  for (const run of [() => api.stat(bad), () => api.readFile(bad), () => api.windows.focus(bad),
    () => api.windows.open({ app: bad }), () => api.cloud.request({ path: bad })]) {
    await assert.rejects(run(), { message: 'no text' });
  }
  assert.equal(ipc.calls.length, 0);
});

// [rejection value, message, code]
const ERRORS = [
  ['not_found: No such file or directory (os error 2)', 'not_found: No such file or directory (os error 2)', 'not_found'],
  ['not_allowed: the app can reach only files you opened or saved, or folders you chose',
    'not_allowed: the app can reach only files you opened or saved, or folders you chose', 'not_allowed'],
  ['permission_denied: Permission denied (os error 13)', 'permission_denied: Permission denied (os error 13)', 'permission_denied'],
  ['signed_out: sign in to orvane.example first', 'signed_out: sign in to orvane.example first', 'signed_out'],
  ['_x_: y', '_x_: y', '_x_'],
  ['off:  two blanks', 'off:  two blanks', 'off'],
  ['off: ', 'off: ', 'off'],
  ['missing path', 'missing path', 'error'],
  ['only GET and POST', 'only GET and POST', 'error'],
  ['Command ov_nope not found', 'Command ov_nope not found', 'error'],
  ['Not_found: x', 'Not_found: x', 'error'],
  ['not_found:x', 'not_found:x', 'error'],
  ['not found: x', 'not found: x', 'error'],
  ['not-found: x', 'not-found: x', 'error'],
  ['net2: x', 'net2: x', 'error'],
  [': x', ': x', 'error'],
  [' not_found: x', ' not_found: x', 'error'],
  ['', '', 'error'],
  [new Error('network: timed out'), 'network: timed out', 'network'],
  [{ message: 'install: bad signature' }, 'install: bad signature', 'install'],
  [{ message: '' }, '[object Object]', 'error'],
  [{ message: 404 }, '404', 'error'],
  [new Error(''), 'Error', 'error'],
  [42, '42', 'error'],
  [0, '0', 'error'],
  [null, 'null', 'error'],
  [undefined, 'undefined', 'error'],
  [['not_found: a'], 'not_found: a', 'not_found'],
];

for (const [value, message, code] of ERRORS) {
  const label = typeof value === 'string' ? JSON.stringify(value) : String(value?.message ?? value);
  test(`rejection ${label} gives code ${code}`, async () => {
    const { api, win } = bridge(() => Promise.reject(value));
    const error = await api.stat('/x').then(() => assert.fail('resolved'), (e) => e);
    assert.ok(error instanceof win.Error, 'an Error of the page');
    assert.equal(error.name, 'Error');
    assert.equal(error.message, message);
    assert.equal(error.code, code);
  });
}

test('rejections of every kind of method are mapped, thrown invocations too', async () => {
  const throwing = bridge(() => { throw 'not_allowed: only the hub opens windows'; });
  await assert.rejects(throwing.api.windows.open({ app: 'draw' }), { code: 'not_allowed', message: 'not_allowed: only the hub opens windows' });
  const odd = bridge(() => Promise.reject(Object.create(null)));
  await assert.rejects(odd.api.info(), (e) => e.code === 'error' && typeof e.message === 'string');
  const rejecting = bridge(() => Promise.reject('not_found: gone'));
  for (const run of [(d) => d.readFile('/a'), (d) => d.writeFile('/a', new Uint8Array(1)), (d) => d.launchFiles(),
    (d) => d.openDialog(), (d) => d.account.signIn(), (d) => d.cloud.request({ path: '/api/v1/me' }),
    (d) => d.control.dropSession('x'), (d) => d.updates.setAuto(true)]) {
    await assert.rejects(run(rejecting.api), { code: 'not_found', message: 'not_found: gone' });
  }
});

test('readFile resolves a Uint8Array over the returned buffer', async () => {
  const cases = [
    { answer: () => new Uint8Array([1, 2, 255]).buffer, bytes: [1, 2, 255] },
    { answer: () => new ArrayBuffer(0), bytes: [] },
  ];
  for (const c of cases) {
    let sent;
    const { api, ipc, win } = bridge(() => { sent = c.answer(); return Promise.resolve(sent); });
    const result = await api.readFile('/home/u/a.ovd');
    assert.equal(ipc.calls[0].name, 'ov_read_file');
    assert.deepEqual(plain(ipc.calls[0].payload), { path: '/home/u/a.ovd' });
    assert.ok(result instanceof win.Uint8Array);
    assert.equal(result.buffer, sent, 'no copy');
    assert.deepEqual(bytesOf(result), c.bytes);
  }
});

test('readFile passes a Uint8Array answer on as it is', async () => {
  const env = makeWindow({ ipc: new FakeIpc(() => view) });
  const view = env.eval('new Uint8Array([9, 8])');
  assert.equal(await env.win.orvaneDesktop.readFile('/a'), view);
});

test('readFile rejects an answer that holds no bytes', async () => {
  for (const value of [null, 'text', [1, 2]]) {
    const { api } = bridge(() => value);
    await assert.rejects(api.readFile('/a'), { code: 'error' });
  }
});

// [make data in the page (env) => {data, buffer, offset, length}]
const BYTES = [
  ['a Uint8Array is sent as it is', (env) => {
    const data = env.eval('new Uint8Array([1, 2, 3])');
    return { data, same: true, bytes: [1, 2, 3] };
  }],
  ['a DataView over part of a buffer sends that part', (env) => {
    const data = env.eval('new DataView(new Uint8Array([0, 1, 2, 3, 4, 5, 6, 7]).buffer, 2, 3)');
    return { data, buffer: data.buffer, offset: 2, length: 3, bytes: [2, 3, 4] };
  }],
  ['a Uint8Array view over part of a buffer is sent as it is', (env) => {
    const data = env.eval('new Uint8Array([0, 1, 2, 3, 4]).subarray(1, 3)');
    return { data, same: true, bytes: [1, 2] };
  }],
  ['a Uint16Array sends its bytes', (env) => {
    const data = env.eval('new Uint16Array([0x0102, 0x0304, 0x0506]).subarray(1)');
    return { data, buffer: data.buffer, offset: 2, length: 4, bytes: [0x04, 0x03, 0x06, 0x05] };
  }],
  ['a Float64Array sends its bytes', (env) => {
    const data = env.eval('new Float64Array([1])');
    return { data, buffer: data.buffer, offset: 0, length: 8, bytes: [0, 0, 0, 0, 0, 0, 0xf0, 0x3f] };
  }],
  ['an ArrayBuffer sends all of it', (env) => {
    const data = env.eval('new Uint8Array([7, 8, 9]).buffer');
    return { data, buffer: data, offset: 0, length: 3, bytes: [7, 8, 9] };
  }],
  ['an empty ArrayBuffer sends no bytes', (env) => {
    const data = env.eval('new ArrayBuffer(0)');
    return { data, buffer: data, offset: 0, length: 0, bytes: [] };
  }],
  ['a Uint8Array of another realm is sent over the same memory', () => {
    const data = new Uint8Array([5, 6, 7, 8]).subarray(1, 3);
    return { data, buffer: data.buffer, offset: 1, length: 2, bytes: [6, 7] };
  }],
];

for (const [name, make] of BYTES) {
  test(`writeFile: ${name}`, async () => {
    const ipc = new FakeIpc(() => Promise.resolve(null));
    const env = makeWindow({ ipc });
    const c = make(env);
    const result = await env.win.orvaneDesktop.writeFile('/home/u/a.ovd', c.data);
    assert.equal(result, undefined);
    const [call] = ipc.calls;
    assert.equal(call.name, 'ov_write_file');
    assert.ok(call.payload instanceof env.win.Uint8Array, 'a Uint8Array of the page');
    if (c.same) {
      assert.equal(call.payload, c.data);
    } else {
      assert.equal(call.payload.buffer, c.buffer, 'no copy');
      assert.equal(call.payload.byteOffset, c.offset);
      assert.equal(call.payload.byteLength, c.length);
    }
    assert.deepEqual(bytesOf(call.payload), c.bytes);
    assert.deepEqual(plain(call.options), { headers: { 'x-ov-path': '%2Fhome%2Fu%2Fa.ovd' } });
  });
}

test('writeFile without bytes rejects with the TypeError and invokes nothing', async () => {
  const { api, ipc } = bridge();
  for (const data of ['text', '', 12, null, undefined, [1, 2], { length: 1, 0: 1 }, true]) {
    const error = await api.writeFile('/a', data).then(() => assert.fail('resolved'), (e) => e);
    assert.equal(error.name, 'TypeError');
    assert.equal(error.message, 'writeFile needs bytes (Uint8Array)');
    assert.ok(!('code' in error));
  }
  assert.equal(ipc.calls.length, 0);
});

// [path, x-ov-path]
const ENCODED_PATHS = [
  ['/home/u/My Drawings/a b.ovd', '%2Fhome%2Fu%2FMy%20Drawings%2Fa%20b.ovd'],
  ['/tmp/café.ovd', '%2Ftmp%2Fcaf%C3%A9.ovd'],
  ['100%.ovd', '100%25.ovd'],
  ['%41', '%2541'],
  ['a+b.ovd', 'a%2Bb.ovd'],
  ['#1?x=y&z', '%231%3Fx%3Dy%26z'],
  ["!'()*", "!'()*"],
  ['-_.~', '-_.~'],
  ['AZaz09', 'AZaz09'],
  ['a:b;c,d@e$f', 'a%3Ab%3Bc%2Cd%40e%24f'],
  ['back\\slash', 'back%5Cslash'],
  ['tab\there\nnl', 'tab%09here%0Anl'],
  ['😀', '%F0%9F%98%80'],
  ['文', '%E6%96%87'],
  ['', ''],
  [42, '42'],
];

test('writeFile percent-encodes the path into x-ov-path', async () => {
  const { api, ipc } = bridge(() => Promise.resolve(null));
  for (const [path, encoded] of ENCODED_PATHS) {
    await api.writeFile(path, new Uint8Array(0));
    const call = ipc.calls.at(-1);
    assert.deepEqual(plain(call.options), { headers: { 'x-ov-path': encoded } }, String(path));
    assert.equal(decodeURIComponent(encoded), String(path));
  }
});

test('writeFile with a path that is no valid text rejects and invokes nothing', async () => {
  const { api, ipc } = bridge();
  await assert.rejects(api.writeFile('/a\uD800b', new Uint8Array(1)), (e) => e.name === 'URIError');
  assert.equal(ipc.calls.length, 0);
});

test('writeFile checks the bytes before the path', async () => {
  const { api } = bridge();
  await assert.rejects(api.writeFile('\uD800', 'text'), { name: 'TypeError', message: 'writeFile needs bytes (Uint8Array)' });
});

test('a call whose answer is late still resolves once, with its own answer', async () => {
  const resolvers = [];
  const { api } = bridge(() => new Promise((resolve) => resolvers.push(resolve)));
  const first = api.stat('/1');
  const second = api.stat('/2');
  resolvers[1]('two');
  await settle();
  resolvers[0]('one');
  assert.deepEqual([await first, await second], ['one', 'two']);
});
