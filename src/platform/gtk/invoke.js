// The invocation object of a shell window's top frame: window.__ovShellIpc.invoke(name,
// payload, options). It runs before any script of the page and takes everything it uses now,
// so a page script that later replaces fetch, Response, JSON, Promise or a getter on
// Object.prototype can neither redirect a call nor see the window's secret.
(function () {
  'use strict';
  const key = '@@OV_SECRET@@';
  const origin = '@@OV_ORIGIN@@';
  // Only the top frame of a document of the app's own origin, in a shell window's own web view
  // (pages opened from it run this script too; their web views lack the mark).
  if (window.top !== window || window.location.origin !== origin) return;
  if (!navigator.userAgent.endsWith('@@OV_MARKER@@')) return;

  const apply = Reflect.apply;
  const create = Object.create;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const ownKeys = Object.keys;
  const getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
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
  const isView = ArrayBuffer.isView;
  const bufferByteLength = getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
  const url = origin + '/:ov/invoke';
  const reserved = create(null);
  reserved['x-ov-key'] = 1;
  reserved['x-ov-cmd'] = 1;
  reserved['x-ov-payload'] = 1;

  function isBuffer(value) {
    if (typeof value !== 'object' || value === null) return false;
    try {
      apply(bufferByteLength, value, []);
      return true;
    } catch (e) {
      return false;
    }
  }

  function invoke(name, payload, options) {
    return new PromiseCtor(function (resolve, reject) {
      // Null prototypes: fetch must find nothing here a page put on Object.prototype.
      const headers = create(null);
      let body;
      let kind;
      try {
        const extra = options && options.headers;
        if (extra) {
          const names = ownKeys(extra);
          for (let i = 0; i < names.length; i++) {
            const headerName = toStr(names[i]);
            if (reserved[apply(toLower, headerName, [])] === 1) continue;
            headers[headerName] = toStr(extra[names[i]]);
          }
        }
        headers['x-ov-cmd'] = encode(toStr(name));
        if (isView(payload) || isBuffer(payload)) {
          kind = 'bytes';
          body = payload;
        } else {
          kind = 'json';
          body = stringify(payload === undefined || payload === null ? {} : payload);
          if (typeof body !== 'string') throw 'invalid payload';
        }
      } catch (e) {
        reject(typeof e === 'string' ? e : toStr(e));
        return;
      }
      headers['x-ov-key'] = key;
      headers['x-ov-payload'] = kind;
      const init = create(null);
      init.method = 'POST';
      init.headers = headers;
      init.body = body;
      init.mode = 'same-origin';
      init.credentials = 'same-origin';
      init.cache = 'no-store';
      init.redirect = 'error';

      function failed(e) {
        reject('invoke failed: ' + toStr(e));
      }
      function answered(response) {
        if (apply(responseStatus, response, []) !== 200) {
          reject('invoke refused (' + apply(responseStatus, response, []) + ')');
          return;
        }
        const result = apply(headersGet, apply(responseHeaders, response, []), ['x-ov-result']);
        if (result === 'bytes') {
          apply(then, apply(responseArrayBuffer, response, []), [resolve, failed]);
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
