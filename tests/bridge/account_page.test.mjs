// The sign-in page's own script, run against a small document made from the page's markup and
// a stand-in for `orvaneDesktop.account`: what each status shows, the countdown, the actions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const HOST = 'orvane.com';
const pageText = fs.readFileSync(new URL('../../pages/account.html', import.meta.url), 'utf8')
  .replaceAll('@OV_ACCOUNT_HOST@', HOST);
const script = pageText.match(/<script>([\s\S]*)<\/script>/)[1];
const markup = pageText.match(/<body>([\s\S]*)<script>/)[1];

// ---- a document just large enough for the page ------------------------------------------

class Element {
  constructor(tag, attributes, doc) {
    this.tagName = tag.toUpperCase();
    this.attributes = attributes;
    this.children = [];
    this.parent = null;
    this.text = null;
    this.doc = doc;
  }
  getAttribute(name) { return name in this.attributes ? this.attributes[name] : null; }
  get hidden() { return 'hidden' in this.attributes; }
  set hidden(on) {
    if (on) this.attributes.hidden = '';
    else delete this.attributes.hidden;
  }
  get textContent() {
    return this.children.map((c) => (typeof c === 'string' ? c : c.textContent)).join('');
  }
  set textContent(value) { this.children = [String(value)]; }
  matches(selector) {
    const m = selector.match(/^([a-z]+)?(?:\.([a-z-]+))?(?:\[([a-z-]+)\])?$/);
    if (!m) throw new Error(`selector not supported here: ${selector}`);
    const [, tag, cls, attr] = m;
    if (tag && this.tagName !== tag.toUpperCase()) return false;
    if (cls && !(this.getAttribute('class') || '').split(/\s+/).includes(cls)) return false;
    if (attr && !(attr in this.attributes)) return false;
    return true;
  }
  *all() {
    for (const child of this.children) {
      if (typeof child === 'string') continue;
      yield child;
      yield* child.all();
    }
  }
  querySelector(selector) {
    for (const el of this.all()) if (el.matches(selector)) return el;
    return null;
  }
  closest(selector) {
    for (let el = this; el; el = el.parent) if (el.matches(selector)) return el;
    return null;
  }
  focus() { this.doc.activeElement = this; }
}

function parse(html, doc) {
  const root = new Element('body', {}, doc);
  let current = root;
  const voids = new Set(['meta', 'br', 'input']);
  for (const m of html.matchAll(/<(\/?)([a-z0-9]+)([^>]*)>|([^<]+)/g)) {
    if (m[4] !== undefined) {
      current.children.push(m[4]);
    } else if (m[1]) {
      current = current.parent;
    } else {
      const attributes = {};
      for (const a of m[3].matchAll(/([a-z-]+)(?:="([^"]*)")?/g)) attributes[a[1]] = a[2] ?? '';
      const el = new Element(m[2], attributes, doc);
      el.parent = current;
      current.children.push(el);
      if (!voids.has(m[2])) current = el;
    }
  }
  return root;
}

// The text a person sees: hidden parts left out, runs of white space as one blank.
function visibleText(el) {
  const parts = [];
  (function walk(node) {
    for (const child of node.children) {
      if (typeof child === 'string') parts.push(child);
      else if (!child.hidden) { parts.push(' '); walk(child); parts.push(' '); }
    }
  })(el);
  return parts.join('').replace(/\s+/g, ' ').trim();
}

function makePage({ account = 'default', clock = { now: 1_700_000_000_000 } } = {}) {
  const listeners = {};
  const doc = {
    activeElement: null,
    addEventListener(type, fn) { (listeners[type] ??= []).push(fn); },
    querySelectorAll(selector) { return [...doc.body.all()].filter((el) => el.matches(selector)); },
    getElementById(id) { return [...doc.body.all()].find((el) => el.getAttribute('id') === id) ?? null; },
  };
  doc.body = parse(markup, doc);
  const timers = [];
  const calls = [];
  const api = {
    listener: null,
    answers: {},
    respond(name) {
      calls.push(name);
      const answer = api.answers[name];
      if (answer instanceof Error) return Promise.reject(answer);
      if (typeof answer === 'string') return Promise.reject(answer);
      return Promise.resolve(answer ?? null);
    },
    status() { return api.respond('status'); },
    signIn() { return api.respond('signIn'); },
    cancel() { return api.respond('cancel'); },
    signOut() { return api.respond('signOut'); },
    openDevicePage() { return api.respond('openDevicePage'); },
    closeWindow() { return api.respond('closeWindow'); },
    onChange(fn) { api.listener = fn; },
  };
  const FakeDate = { now: () => clock.now };
  const win = {
    document: doc,
    Date: FakeDate,
    setInterval(fn, ms) { timers.push({ fn, ms, next: clock.now + ms, live: true }); return timers.length; },
    clearInterval(id) { if (timers[id - 1]) timers[id - 1].live = false; },
  };
  if (account === 'default') win.orvaneDesktop = { account: api };
  else if (account) win.orvaneDesktop = account;
  win.window = win;
  const page = {
    doc, api, calls, clock, timers,
    start(status) {
      api.answers.status = status;
      vm.runInNewContext(script, win);
      return settle();
    },
    text() { return visibleText(doc.body); },
    focused() { return doc.activeElement ? doc.activeElement.textContent : null; },
    async click(label) {
      const button = [...doc.body.all()].find((el) => el.tagName === 'BUTTON' && !hiddenUp(el) && el.textContent === label);
      assert.ok(button, `a visible button "${label}"`);
      for (const fn of listeners.click ?? []) fn({ target: button });
      await settle();
    },
    async key(key) {
      for (const fn of listeners.keydown ?? []) fn({ key });
      await settle();
    },
    async advance(ms) {
      clock.now += ms;
      for (const t of timers) while (t.live && t.next <= clock.now) { t.next += t.ms; t.fn(); }
      await settle();
    },
    async push(status) { api.listener(status); await settle(); },
  };
  return page;
}

function hiddenUp(el) {
  for (let e = el; e; e = e.parent) if (e.hidden) return true;
  return false;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

const NOW = 1_700_000_000;
const SIGNED_OUT_TEXT = `Sign in to ${HOST} Signing in lets this app open and save your cloud drawings. ` +
  'You get a short code here and approve it on the website, in your own browser. Nothing secret ' +
  'is typed or copied.';
const WAITING_TEXT = 'Approve this code on the website ' +
  `Your browser has opened ${HOST}/device. Check that it shows this code, then approve it.`;
const SIGNED_IN_NOTE = `This computer stays signed in until you sign out here, or remove it on ${HOST} ` +
  'under Account, Security.';

// ---- what each status shows ---------------------------------------------------------------

const VIEWS = [
  ['signed out', { state: 'signed_out' }, `${SIGNED_OUT_TEXT} Get a code Not now`, 'Get a code'],
  ['signed out with a message', { state: 'signed_out', reason: 'expired', message: 'The code ran out.' },
    `${SIGNED_OUT_TEXT} The code ran out. Get a code Not now`, 'Get a code'],
  ['waiting, 61 s left', { state: 'waiting', code: 'WXYZ-1234', expiresAt: NOW + 61 },
    `${WAITING_TEXT} WXYZ-1234 Only approve a code shown here, in your own app. The code works for 2 more ` +
    `minutes. Open ${HOST}/device Cancel`, `Open ${HOST}/device`],
  ['waiting, 60 s left', { state: 'waiting', code: 'AB', expiresAt: NOW + 60 },
    `${WAITING_TEXT} AB Only approve a code shown here, in your own app. The code works for 1 more minute. ` +
    `Open ${HOST}/device Cancel`, `Open ${HOST}/device`],
  ['waiting, run out', { state: 'waiting', code: 'AB', expiresAt: NOW },
    `${WAITING_TEXT} AB Only approve a code shown here, in your own app. The code has run out. ` +
    `Open ${HOST}/device Cancel`, `Open ${HOST}/device`],
  ['waiting without a code or an expiry', { state: 'waiting' },
    `${WAITING_TEXT} Only approve a code shown here, in your own app. Open ${HOST}/device Cancel`,
    `Open ${HOST}/device`],
  ['signed in with name and email', { state: 'signed_in', user: { email: 'ada@example.com', name: 'Ada' } },
    `Signed in Ada (ada@example.com) ${SIGNED_IN_NOTE} Sign out Done`, 'Done'],
  ['signed in with an email only', { state: 'signed_in', user: { email: 'ada@example.com', name: null } },
    `Signed in ada@example.com ${SIGNED_IN_NOTE} Sign out Done`, 'Done'],
  ['signed in with a name only', { state: 'signed_in', user: { email: null, name: 'Bo' } },
    `Signed in Bo (null) ${SIGNED_IN_NOTE} Sign out Done`, 'Done'],
  ['signed in without a user', { state: 'signed_in', user: null },
    `Signed in Signed in. ${SIGNED_IN_NOTE} Sign out Done`, 'Done'],
  ['unknown', { state: 'unknown' }, '', null],
  ['off', { state: 'off' }, '', null],
];

for (const [name, status, text, focused] of VIEWS) {
  test(`sign-in page shows: ${name}`, async () => {
    const page = makePage({ clock: { now: NOW * 1000 + 999 } });
    await page.start(status);
    assert.equal(page.text(), text);
    assert.equal(page.focused(), focused);
  });
}

test('outside the shell the page says it works only there', async () => {
  for (const account of [null, { version: 1 }]) {
    const page = makePage({ account });
    await page.start(null);
    assert.equal(page.doc.body.textContent, 'This window works only inside the Orvane desktop app.');
  }
});

test('a status call that fails leaves the page without a view', async () => {
  const page = makePage();
  await page.start(new Error('error: no'));
  assert.equal(page.text(), '');
});

test('the countdown ticks every 15 s and stops with the next status', async () => {
  const page = makePage({ clock: { now: NOW * 1000 } });
  await page.start({ state: 'waiting', code: 'AB', expiresAt: NOW + 125 });
  assert.match(page.text(), /works for 3 more minutes\./);
  await page.advance(14_999);
  assert.match(page.text(), /works for 3 more minutes\./);
  await page.advance(1);
  assert.match(page.text(), /works for 2 more minutes\./);
  await page.advance(60_000);
  assert.match(page.text(), /works for 1 more minute\./);
  await page.push({ state: 'signed_in', user: null });
  assert.equal(page.timers.filter((t) => t.live).length, 0);
  // A waiting status without an expiry keeps the last countdown text.
  await page.push({ state: 'waiting', code: 'CD' });
  assert.match(page.text(), /CD Only approve a code shown here, in your own app\. The code works for 1 more minute\./);
});

test('pushes re-render the page', async () => {
  const page = makePage();
  await page.start({ state: 'signed_out' });
  await page.push({ state: 'signed_in', user: { email: 'e@x', name: 'E' } });
  assert.match(page.text(), /^Signed in E \(e@x\)/);
  await page.push({ state: 'off' });
  assert.equal(page.text(), '');
});

test('the buttons run their actions and show what comes back', async () => {
  const page = makePage({ clock: { now: NOW * 1000 } });
  await page.start({ state: 'signed_out' });
  page.api.answers.signIn = { state: 'waiting', code: 'QQ-1', expiresAt: NOW + 600 };
  await page.click('Get a code');
  assert.match(page.text(), /QQ-1 .*10 more minutes\./);
  await page.click(`Open ${HOST}/device`);
  assert.match(page.text(), /QQ-1/, 'opening renders nothing');
  page.api.answers.cancel = { state: 'signed_out' };
  await page.click('Cancel');
  assert.equal(page.text(), `${SIGNED_OUT_TEXT} Get a code Not now`);
  await page.click('Not now');
  page.api.answers.signOut = { state: 'signed_out', message: 'Signed out.' };
  await page.push({ state: 'signed_in', user: null });
  await page.click('Sign out');
  assert.match(page.text(), /Signed out\. Get a code/);
  await page.push({ state: 'signed_in', user: null });
  await page.click('Done');
  assert.deepEqual(page.calls, ['status', 'signIn', 'openDevicePage', 'cancel', 'closeWindow', 'signOut',
    'closeWindow']);
});

test('a failed call shows its sentence without the code', async () => {
  const FAILURES = [
    ['signIn', 'Get a code', new Error('network: Could not resolve host: orvane.com'), 'Could not resolve host: orvane.com'],
    ['signIn', 'Get a code', 'Wait a minute.', 'Wait a minute.'],
    ['openDevicePage', `Open ${HOST}/device`, new Error('no code is waiting'), 'no code is waiting'],
    ['cancel', 'Cancel', new Error('Error: Not a code: x'), 'Error: Not a code: x'],
  ];
  for (const [method, label, error, note] of FAILURES) {
    const page = makePage({ clock: { now: NOW * 1000 } });
    await page.start(method === 'signIn' ? { state: 'signed_out' } : { state: 'waiting', code: 'A' });
    page.api.answers[method] = error;
    await page.click(label);
    assert.equal(page.text(), `${SIGNED_OUT_TEXT} ${note} Get a code Not now`, method);
  }
});

test('Escape closes the window from any view', async () => {
  for (const status of [{ state: 'signed_out' }, { state: 'waiting' }, { state: 'signed_in' }, { state: 'off' }]) {
    const page = makePage();
    await page.start(status);
    await page.key('Escape');
    await page.key('Enter');
    assert.deepEqual(page.calls, ['status', 'closeWindow']);
  }
});
