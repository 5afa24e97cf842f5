// cloud.request: the request it hands to the shell and the decoding of the
// shell's answer frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeIpc, bytesOf, makeWindow, plain } from './harness.mjs';

// status (2 bytes BE), header length (4 bytes BE), header JSON, body.
function frame(status, headerText, body = []) {
  const header = [...Buffer.from(headerText, 'utf8')];
  const n = header.length;
  return new Uint8Array([status >> 8, status & 0xff, (n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff,
    ...header, ...body]);
}

function bridge(answer = () => frame(200, '{}').buffer) {
  const ipc = new FakeIpc(answer);
  const env = makeWindow({ ipc });
  return { ...env, api: env.win.orvaneDesktop };
}

const utf8 = (text) => [...Buffer.from(text, 'utf8')];

// [options (made in the page), bytes sent, content type, method, path]
const REQUESTS = [
  ['no options', () => undefined, [], 'application/octet-stream', 'GET', ''],
  ['empty options', () => ({}), [], 'application/octet-stream', 'GET', ''],
  ['null body with a content type', () => ({ body: null, contentType: 'x/y' }), [], 'x/y', 'GET', ''],
  ['string body', () => ({ method: 'post', path: '/api/v1/sync/files', body: 'hé' }), utf8('hé'),
    'text/plain; charset=utf-8', 'POST', '/api/v1/sync/files'],
  ['empty string body with a content type', () => ({ method: 'POST', body: '', contentType: 'text/csv' }), [],
    'text/csv', 'POST', ''],
  ['Uint8Array body', (env) => ({ method: 'Post', body: env.eval('new Uint8Array([1, 2, 3])') }), [1, 2, 3],
    'application/octet-stream', 'POST', ''],
  ['DataView body over part of a buffer', (env) => ({ body: env.eval('new DataView(new Uint8Array([9, 1, 2, 9]).buffer, 1, 2)') }),
    [1, 2], 'application/octet-stream', 'GET', ''],
  ['ArrayBuffer body with a content type', (env) => ({ body: env.eval('new Uint8Array([0x89, 0x50]).buffer'), contentType: 'image/png' }),
    [0x89, 0x50], 'image/png', 'GET', ''],
  ['object body, whatever the content type', () => ({ method: 'post', body: { a: 1, b: 'é' }, contentType: 'text/plain' }),
    utf8('{"a":1,"b":"é"}'), 'application/json', 'POST', ''],
  ['array body', () => ({ body: [1, 'x', null] }), utf8('[1,"x",null]'), 'application/json', 'GET', ''],
  ['number zero body', () => ({ body: 0 }), utf8('0'), 'application/json', 'GET', ''],
  ['false body', () => ({ body: false }), utf8('false'), 'application/json', 'GET', ''],
  ['empty method means GET', () => ({ method: '', path: '/api/v1/me' }), [], 'application/octet-stream', 'GET', '/api/v1/me'],
  ['other methods go on upper-cased', () => ({ method: 'delete' }), [], 'application/octet-stream', 'DELETE', ''],
  ['path goes as it is, not encoded', () => ({ path: '/api/v1/sync/a b?x=é&y=%2F' }), [], 'application/octet-stream', 'GET',
    '/api/v1/sync/a b?x=é&y=%2F'],
  ['non-text path and content type become text', () => ({ path: 5, contentType: 7 }), [], '7', 'GET', '5'],
];

for (const [name, makeOptions, bytes, contentType, method, path] of REQUESTS) {
  test(`cloud.request: ${name}`, async () => {
    const { api, ipc, win, ...env } = bridge();
    const options = makeOptions(env);
    await api.cloud.request(options);
    const [call] = ipc.calls;
    assert.equal(call.name, 'ov_cloud_request');
    assert.ok(call.payload instanceof win.Uint8Array, 'raw body');
    assert.deepEqual(bytesOf(call.payload), bytes);
    assert.deepEqual(plain(call.options), {
      headers: { 'x-ov-method': method, 'x-ov-path': path, 'x-ov-content-type': contentType },
    });
    const body = options?.body;
    if (body instanceof win.Uint8Array) assert.equal(call.payload, body);
    else if (body instanceof win.DataView) assert.equal(call.payload.buffer, body.buffer, 'no copy');
    else if (body instanceof win.ArrayBuffer) assert.equal(call.payload.buffer, body, 'no copy');
  });
}

test('cloud.request with a body JSON cannot write rejects and invokes nothing', async () => {
  const { api, ipc } = bridge();
  for (const body of [() => 1, Symbol('s'), 10n, (() => { const o = {}; o.self = o; return o; })()]) {
    await assert.rejects(api.cloud.request({ method: 'POST', body }), (e) => e.name === 'TypeError');
  }
  assert.equal(ipc.calls.length, 0);
});

// [name, frame bytes, status, headers, body bytes]
const FRAMES = [
  ['200 without headers or body', frame(200, '{}'), 200, {}, []],
  ['401 with a JSON body', frame(401, '{"content-type":"application/json"}', utf8('{"code":"token_expired"}')), 401,
    { 'content-type': 'application/json' }, utf8('{"code":"token_expired"}')],
  ['largest status', frame(65535, '{}', [0]), 65535, {}, [0]],
  ['header block longer than 255 bytes', frame(304, JSON.stringify({ 'x-orvane-sha256': 'a'.repeat(300) }), [1, 2]), 304,
    { 'x-orvane-sha256': 'a'.repeat(300) }, [1, 2]],
  ['header block with UTF-8 text', frame(500, '{"retry-after":"é"}', [0xff]), 500, { 'retry-after': 'é' }, [0xff]],
];

// The shell's two ways of handing a frame over: its head and a buffer of the body's own, or
// the frame whole.
function split(bytes, body) {
  const head = bytes.slice(0, bytes.length - body.length);
  return { head, body: new Uint8Array(body).buffer };
}

for (const [name, bytes, status, headers, body] of FRAMES) {
  for (const given of ['head and body', 'whole frame']) {
    test(`cloud answer frame, as ${given}: ${name}`, async () => {
      const parts = split(bytes, body);
      const { api, win } = bridge(() => (given === 'whole frame' ? bytes.buffer : parts));
      const res = await api.cloud.request({ path: '/api/v1/me' });
      assert.deepEqual([...Object.keys(res)], ['status', 'headers', 'body', 'json']);
      assert.equal(res.status, status);
      assert.deepEqual(plain(res.headers), headers);
      assert.ok(res.body instanceof win.Uint8Array);
      assert.deepEqual(bytesOf(res.body), body);
      // A buffer of the body's own: the body given apart is taken as it is, a whole frame's
      // is copied out of it.
      assert.equal(res.body.byteOffset, 0);
      assert.equal(res.body.buffer.byteLength, body.length);
      if (given === 'whole frame') assert.notEqual(res.body.buffer, bytes.buffer);
      else assert.equal(res.body.buffer, parts.body, 'the body given apart is not copied');
    });
  }
}

test('cloud answer frame given as a view into a larger buffer', async () => {
  const inner = frame(201, '{"a":"b"}', utf8('[1]'));
  const outer = new Uint8Array(inner.length + 7);
  outer.set(inner, 3);
  const { api } = bridge(() => outer.subarray(3, 3 + inner.length));
  const res = await api.cloud.request();
  assert.equal(res.status, 201);
  assert.deepEqual(plain(res.headers), { a: 'b' });
  assert.deepEqual(plain(res.json()), [1]);
});

test('json() parses the body afresh on every call', async () => {
  const { api } = bridge(() => frame(200, '{}', utf8('{"name":"Gärten","n":[1,2]}')).buffer);
  const res = await api.cloud.request();
  const { json } = res;
  const first = json();
  const second = res.json();
  assert.deepEqual(plain(first), { name: 'Gärten', n: [1, 2] });
  assert.notEqual(first, second);
  first.name = 'changed';
  assert.equal(res.json().name, 'Gärten');
  const empty = await bridge(() => frame(204, '{}').buffer).api.cloud.request();
  assert.throws(() => empty.json(), (e) => e.name === 'SyntaxError');
});

test('broken answer frames reject with code error', async () => {
  const broken = [
    new Uint8Array([0, 200, 0, 0, 0]),
    new Uint8Array([0, 200, 0, 0, 0, 9, 0x7b, 0x7d]),
    new Uint8Array([0, 200, 0xff, 0xff, 0xff, 0xff, 0x7b, 0x7d]),
    frame(200, 'not json'),
    null,
  ];
  const body = new ArrayBuffer(2);
  const brokenParts = [
    { head: frame(200, '{}', [7]), body },  // the head goes on past its header block
    { head: new Uint8Array([0, 200, 0, 0, 0, 2, 0x7b]), body },  // or ends inside it
    { head: frame(200, '{}'), body: new Uint8Array(2) },  // the body is no buffer
    { head: frame(200, '{}') },
    { body },
    { head: 'not bytes', body },
    {},
  ];
  for (const bytes of [...broken, ...brokenParts]) {
    const { api } = bridge(() => bytes);
    await assert.rejects(api.cloud.request(), { code: 'error' });
  }
});

test('cloud errors of the shell keep their code', async () => {
  const cases = [
    ['signed_out: sign in to orvane.example first', 'signed_out'],
    ['not_allowed: only the sync API', 'not_allowed'],
    ['network: connection refused', 'network'],
    ['off: this build has no sign-in', 'off'],
    ['missing path', 'error'],
    ['only GET and POST', 'error'],
  ];
  for (const [text, code] of cases) {
    const { api } = bridge(() => Promise.reject(text));
    await assert.rejects(api.cloud.request({ path: '/x' }), { message: text, code });
  }
});
