// Runs the bridge script in a fresh node:vm context that stands in for a
// shell window: the context's global is the window, top === window, a small
// document with fullscreen events, and a recording __ovShellIpc.
import fs from 'node:fs';
import vm from 'node:vm';

const scriptPath = process.env.OV_BRIDGE_SCRIPT
  ?? new URL('../../pages/bridge.js', import.meta.url).pathname;
export const bridgeSource = fs.readFileSync(scriptPath, 'utf8');

export function flagsScript(account, suite) {
  return `window.__ovShellFlags=Object.freeze({account:${account},suite:${suite}});`;
}

export class FakeDocument {
  constructor() {
    this.fullscreenElement = null;
    this.listeners = [];
  }
  addEventListener(type, listener, options) {
    this.listeners.push({ type, listener, options });
  }
  fire(type) {
    for (const entry of this.listeners) {
      if (entry.type === type) entry.listener.call(this, { type, target: this });
    }
  }
}

// A stand-in for the shell's page-side invocation object. `answer` decides
// each reply: (call) => value, a Promise, or a thrown error.
export class FakeIpc {
  constructor(answer = () => null) {
    this.calls = [];
    this.answer = answer;
    const self = this;
    this.object = {
      invoke(name, payload, options) {
        const call = { name, payload, options, argCount: arguments.length, receiver: this };
        self.calls.push(call);
        return self.answer(call);
      },
    };
  }
  names() {
    return this.calls.map((c) => c.name);
  }
}

// Creates a window and runs the bridge in it.
//   flags: [account, suite] to run the flags script first, or null for none
//   ipc: a FakeIpc, or any value to put at window.__ovShellIpc ('none' leaves it out)
//   top: 'self' (own top-level window) or a value for window.top
export function makeWindow({ flags = [true, true], ipc = new FakeIpc(), top = 'self', document = new FakeDocument(), run = true } = {}) {
  const context = vm.createContext({});
  const win = vm.runInContext('globalThis', context);
  win.window = win;
  win.self = win;
  if (top === 'self') win.top = win;
  else if (typeof top === 'function') Object.defineProperty(win, 'top', { get: top });
  else win.top = top;
  if (document) win.document = document;
  win.TextEncoder = TextEncoder;
  win.TextDecoder = TextDecoder;
  if (ipc instanceof FakeIpc) win.__ovShellIpc = ipc.object;
  else if (ipc !== 'none') win.__ovShellIpc = ipc;
  if (flags) vm.runInContext(flagsScript(flags[0], flags[1]), context);
  const env = {
    context,
    win,
    ipc,
    document,
    run: () => vm.runInContext(bridgeSource, context, { filename: 'bridge.js' }),
    eval: (code) => vm.runInContext(code, context),
  };
  if (run) env.run();
  return env;
}

// Lets pending promise reactions (of both realms) run.
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

// A payload as host-realm data, so it can be compared with deepStrictEqual.
export function plain(value) {
  return structuredClone(value);
}

export function bytesOf(view) {
  return [...new Uint8Array(view.buffer, view.byteOffset, view.byteLength)];
}
