// The invocation object of a shell window's top frame: window.__ovShellIpc.invoke(name,
// payload, options). It runs before any script of the page and takes everything it uses now,
// so a page script that later replaces fetch, Response, JSON, Promise or a getter on
// Object.prototype can neither redirect a call nor see the window's secret.
//
// Calls go through the shell's web-process extension when it has left its function here, with
// raw bytes passed as memory files both ways; else as requests to the app scheme. Either way the
// page's own buffers and the ones it gets stay ordinary ones it can transfer: the extension is
// handed the page's bytes a piece at a time through a staging buffer of this script, never the
// page's buffer itself.
//
// A raw answer resolves with an ArrayBuffer; a framed one (a cloud answer) with a frozen object
// of two members without a prototype: `head`, a Uint8Array of the frame's head, and `body`, an
// ArrayBuffer of the rest alone.
(function () {
  'use strict';
  const key = '@@OV_SECRET@@';
  const origin = '@@OV_ORIGIN@@';
  // Taken away before any check: no script of the page ever sees it.
  const native = window.@@OV_NATIVE@@;
  delete window.@@OV_NATIVE@@;
  // Only the top frame of a document whose effective origin is the app's own (a sandboxed page
  // has an opaque one), in a shell window's own web view (pages opened from it run this script
  // too; their web views lack the mark, and the extension marks their documents).
  if (window.top !== window || self.origin !== origin) return;
  if ('@@OV_POPUP@@' in window) return;
  if (!navigator.userAgent.endsWith('@@OV_MARKER@@')) return;

  const apply = Reflect.apply;
  const create = Object.create;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const ownKeys = Object.keys;
  const getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  const getPrototypeOf = Object.getPrototypeOf;
  const fetch = window.fetch;
  const PromiseCtor = Promise;
  const then = Promise.prototype.then;
  const responseText = Response.prototype.text;
  const responseArrayBuffer = Response.prototype.arrayBuffer;
  const responseStatus = getOwnPropertyDescriptor(Response.prototype, 'status').get;
  const responseHeaders = getOwnPropertyDescriptor(Response.prototype, 'headers').get;
  const headersGet = Headers.prototype.get;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  const toStr = String;
  const toLower = String.prototype.toLowerCase;
  const charCodeAt = String.prototype.charCodeAt;
  const startsWith = String.prototype.startsWith;
  const isView = ArrayBuffer.isView;
  const bufferByteLength = getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
  const typedArrayPrototype = getPrototypeOf(Uint8Array.prototype);
  const viewBuffer = getOwnPropertyDescriptor(DataView.prototype, 'buffer').get;
  const viewOffset = getOwnPropertyDescriptor(DataView.prototype, 'byteOffset').get;
  const viewLength = getOwnPropertyDescriptor(DataView.prototype, 'byteLength').get;
  const typedArrayTag = getOwnPropertyDescriptor(typedArrayPrototype, Symbol.toStringTag).get;
  const typedArrayBuffer = getOwnPropertyDescriptor(typedArrayPrototype, 'buffer').get;
  const typedArrayOffset = getOwnPropertyDescriptor(typedArrayPrototype, 'byteOffset').get;
  const typedArrayLength = getOwnPropertyDescriptor(typedArrayPrototype, 'byteLength').get;
  const setBytes = typedArrayPrototype.set;
  const smaller = Math.min;
  const fromBase64 = window.atob;
  const Bytes = Uint8Array;
  const addListener = EventTarget.prototype.addEventListener;
  const setTimer = window.setTimeout;
  const url = origin + '/:ov/invoke';
  const reserved = create(null);
  reserved['x-ov-key'] = 1;
  reserved['x-ov-cmd'] = 1;
  reserved['x-ov-payload'] = 1;
  reserved['x-ov-headers'] = 1;

  // The caller's headers are taken only as both roads carry them whole, so they mean the same
  // on both (the extension and the shell check the same again): a name is an HTTP token, given
  // once whatever its case; a value holds no NUL, CR, LF or character above U+00FF.
  const headerRefused =
    'invalid header: names are HTTP tokens, each given once; values hold no NUL, CR, LF or ' +
    'character above U+00FF';
  const maxHeaders = 2048;
  const tokenMarks = create(null);
  const marks = "!#$%&'*+-.^_`|~";
  for (let i = 0; i < marks.length; i++) tokenMarks[apply(charCodeAt, marks, [i])] = 1;

  function isHeaderName(text) {
    if (text.length === 0) return false;
    for (let i = 0; i < text.length; i++) {
      const c = apply(charCodeAt, text, [i]);
      const alphanumeric = (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
      if (!alphanumeric && tokenMarks[c] !== 1) return false;
    }
    return true;
  }

  function isHeaderValue(text) {
    for (let i = 0; i < text.length; i++) {
      const c = apply(charCodeAt, text, [i]);
      if (c === 0 || c === 10 || c === 13 || c > 255) return false;
    }
    return true;
  }

  // Whether the page's Content-Security-Policy has refused a request to the invocation address
  // (only the app scheme's road meets it).
  let connectBlocked = false;
  apply(addListener, document, [
    'securitypolicyviolation',
    function (event) {
      try {
        if (apply(startsWith, toStr(event.blockedURI), [url])) connectBlocked = true;
      } catch (e) {
        // an event made by the page itself: not ours to read
      }
    },
    true,
  ]);

  function isBuffer(value) {
    if (typeof value !== 'object' || value === null) return false;
    try {
      apply(bufferByteLength, value, []);
      return true;
    } catch (e) {
      return false;
    }
  }

  // The buffer, offset and length of a typed array, DataView or ArrayBuffer.
  function partsOf(value) {
    if (isBuffer(value)) return [value, 0, apply(bufferByteLength, value, [])];
    let tag;
    try {
      tag = apply(typedArrayTag, value, []);
    } catch (e) {
      // not a typed array
    }
    if (tag !== undefined) {
      return [
        apply(typedArrayBuffer, value, []),
        apply(typedArrayOffset, value, []),
        apply(typedArrayLength, value, []),
      ];
    }
    return [
      apply(viewBuffer, value, []),
      apply(viewOffset, value, []),
      apply(viewLength, value, []),
    ];
  }

  // Where the extension reads a call's raw bytes, a piece at a time, made once per document. It
  // asks for the bytes of this buffer alone, so the page's buffer is never pinned.
  const stageSize = 1 << 20;
  let stage = null;

  // The extension's way to the page's bytes: their count and a function that copies the next
  // of them, from an offset, into the staging buffer and answers a view of what it holds.
  function readerOf(value) {
    const parts = partsOf(value);
    const buffer = parts[0];
    const offset = parts[1];
    const size = parts[2];
    const reader = create(null);
    reader.size = size;
    reader.read = function (from) {
      if (stage === null) stage = new Bytes(stageSize);
      const count = smaller(stageSize, size - from);
      apply(setBytes, stage, [new Bytes(buffer, offset + from, count)]);
      return count === stageSize ? stage : new Bytes(apply(typedArrayBuffer, stage, []), 0, count);
    };
    return reader;
  }

  // A framed answer as the caller gets it: the head's bytes and the rest's own buffer.
  function frameOf(head, body) {
    const frame = create(null);
    frame.head = head;
    frame.body = body;
    return freeze(frame);
  }

  // The head of a framed answer of the app scheme, from its base64 header.
  function headFromHeader(text) {
    const binary = apply(fromBase64, window, [text]);
    const head = new Bytes(binary.length);
    for (let i = 0; i < binary.length; i++) head[i] = apply(charCodeAt, binary, [i]);
    return head;
  }

  function blockedText() {
    return (
      "invoke failed: the page's Content-Security-Policy does not allow connections to 'self' " +
      '(connect-src), which page calls need'
    );
  }

  // Own elements, so no setter a page put on Array.prototype sees them.
  function append(list, value) {
    defineProperty(list, list.length, {
      value,
      writable: true,
      enumerable: true,
      configurable: true,
    });
  }

  function viaExtension(name, call, headerList, resolve, reject) {
    const body = call.kind === 'bytes' ? readerOf(call.body) : call.body;
    function answered(kind, value, rest) {
      if (kind === 'bytes') {
        resolve(value);
      } else if (kind === 'frame') {
        resolve(frameOf(value, rest));
      } else if (kind === 'json') {
        let parsed;
        try {
          parsed = parse(value);
        } catch (e) {
          reject('invoke failed: ' + toStr(e));
          return;
        }
        resolve(parsed);
      } else {
        reject(toStr(value));
      }
    }
    apply(native, undefined, [key, encode(toStr(name)), body, headerList, answered]);
  }

  function viaScheme(name, call, headerList, resolve, reject) {
    // Null prototypes: fetch must find nothing here a page put on Object.prototype.
    const headers = create(null);
    // The caller's headers as one list of percent-encoded "name:value" pairs joined by commas,
    // so the request's own header rules (which drop blanks at a value's ends) never touch them.
    let pairs = '';
    for (let i = 0; i < headerList.length; i += 2) {
      if (i > 0) pairs += ',';
      pairs += encode(headerList[i]) + ':' + encode(headerList[i + 1]);
    }
    if (pairs !== '') headers['x-ov-headers'] = pairs;
    headers['x-ov-cmd'] = encode(toStr(name));
    headers['x-ov-key'] = key;
    headers['x-ov-payload'] = call.kind;
    const init = create(null);
    init.method = 'POST';
    init.headers = headers;
    init.body = call.body;
    init.mode = 'same-origin';
    init.credentials = 'same-origin';
    init.cache = 'no-store';
    init.redirect = 'error';

    function failed(e) {
      // The policy's report comes as an event of its own, at the latest in the next task.
      apply(setTimer, window, [
        function () {
          reject(connectBlocked ? blockedText() : 'invoke failed: ' + toStr(e));
        },
        0,
      ]);
    }
    function answered(response) {
      if (apply(responseStatus, response, []) !== 200) {
        reject('invoke refused (' + apply(responseStatus, response, []) + ')');
        return;
      }
      const headers = apply(responseHeaders, response, []);
      const result = apply(headersGet, headers, ['x-ov-result']);
      if (result === 'bytes') {
        apply(then, apply(responseArrayBuffer, response, []), [resolve, failed]);
      } else if (result === 'frame') {
        let head;
        try {
          head = headFromHeader(toStr(apply(headersGet, headers, ['x-ov-frame-head'])));
        } catch (e) {
          failed(e);
          return;
        }
        apply(then, apply(responseArrayBuffer, response, []), [
          function (body) {
            resolve(frameOf(head, body));
          },
          failed,
        ]);
      } else if (result === 'json') {
        apply(then, apply(responseText, response, []), [
          function (text) {
            let value;
            try {
              value = parse(text);
            } catch (e) {
              failed(e);
              return;
            }
            resolve(value);
          },
          failed,
        ]);
      } else if (result === 'error') {
        apply(then, apply(responseText, response, []), [reject, failed]);
      } else {
        reject('invoke failed: no result');
      }
    }
    let sent;
    try {
      sent = apply(fetch, window, [url, init]);
    } catch (e) {
      failed(e);
      return;
    }
    apply(then, sent, [answered, failed]);
  }

  function invoke(name, payload, options) {
    return new PromiseCtor(function (resolve, reject) {
      try {
        // The caller's headers as a flat list of names and values, without the transport's.
        const headerList = [];
        const given = create(null);
        const extra = options && options.headers;
        if (extra) {
          const names = ownKeys(extra);
          for (let i = 0; i < names.length; i++) {
            const headerName = toStr(names[i]);
            const headerValue = toStr(extra[names[i]]);
            const lowerName = apply(toLower, headerName, []);
            if (!isHeaderName(headerName) || !isHeaderValue(headerValue)) throw headerRefused;
            if (given[lowerName] === 1) throw headerRefused;
            given[lowerName] = 1;
            if (reserved[lowerName] === 1) continue;
            if (headerList.length === 2 * maxHeaders) throw 'invoke failed: invalid headers';
            append(headerList, headerName);
            append(headerList, headerValue);
          }
        }
        const call = create(null);
        if (isView(payload) || isBuffer(payload)) {
          call.kind = 'bytes';
          call.body = payload;
        } else {
          call.kind = 'json';
          call.body = stringify(payload === undefined || payload === null ? {} : payload);
          if (typeof call.body !== 'string') throw 'invalid payload';
        }
        if (typeof native === 'function') {
          viaExtension(name, call, headerList, resolve, reject);
        } else {
          viaScheme(name, call, headerList, resolve, reject);
        }
      } catch (e) {
        reject(typeof e === 'string' ? e : toStr(e));
      }
    });
  }

  const ipc = create(null);
  ipc.invoke = freeze(invoke);
  defineProperty(window, '__ovShellIpc', {
    value: freeze(ipc),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
