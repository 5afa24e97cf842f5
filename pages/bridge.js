// Orvane desktop bridge: defines window.orvaneDesktop (page API version 1)
// and the page callbacks through which the shell reaches the page.
//
// Runs in the top frame of every shell window before the page's own scripts,
// right after the flags script has set window.__ovShellFlags. Everything the
// bridge relies on is taken at start, so later changes made by the page to
// globals or prototypes do not reach into it.
(function () {
  'use strict';

  const win = window;

  // Only the window's own top frame gets the bridge, and only once.
  try {
    if (win.self !== win || win.top !== win) return;
    if ('orvaneDesktop' in win) return;
  } catch (e) {
    return;
  }

  let ipc;
  let invoke;
  try {
    ipc = win.__ovShellIpc;
    invoke = ipc == null ? undefined : ipc.invoke;
  } catch (e) {
    return;
  }
  if (typeof invoke !== 'function') return;

  // ---- what the bridge keeps from the start ---------------------------------

  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const getPrototypeOf = Object.getPrototypeOf;
  const getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  const isArray = Array.isArray;
  const arraySlice = Array.prototype.slice;
  const arrayPush = Array.prototype.push;
  const arrayShift = Array.prototype.shift;
  const toUpperCase = String.prototype.toUpperCase;
  const regExpExec = RegExp.prototype.exec;
  const toText = String;
  const Err = Error;
  const TypeErr = TypeError;
  const P = Promise;
  const promiseThen = P.prototype.then;
  const promiseResolve = P.resolve;
  const U8 = Uint8Array;
  const isView = ArrayBuffer.isView;
  const parseJSON = JSON.parse;
  const writeJSON = JSON.stringify;
  const encodeComponent = encodeURIComponent;

  function getter(proto, name) {
    return getOwnPropertyDescriptor(proto, name).get;
  }
  const typedArrayProto = getPrototypeOf(U8.prototype);
  const typedArrayTag = getter(typedArrayProto, Symbol.toStringTag);
  const typedArrayBuffer = getter(typedArrayProto, 'buffer');
  const typedArrayOffset = getter(typedArrayProto, 'byteOffset');
  const typedArrayLength = getter(typedArrayProto, 'byteLength');
  const typedArraySet = typedArrayProto.set;
  const dataViewBuffer = getter(DataView.prototype, 'buffer');
  const dataViewOffset = getter(DataView.prototype, 'byteOffset');
  const dataViewLength = getter(DataView.prototype, 'byteLength');
  const arrayBufferLength = getter(ArrayBuffer.prototype, 'byteLength');

  const encoder = new TextEncoder();
  const encodeUtf8 = TextEncoder.prototype.encode;
  const decoder = new TextDecoder();
  const decodeUtf8 = TextDecoder.prototype.decode;

  const doc = win.document;

  const CODED_ERROR = /^([a-z_]+): /;
  const NEEDS_BYTES = 'writeFile needs bytes (Uint8Array)';

  // ---- errors ----------------------------------------------------------------

  function errorText(value) {
    if (typeof value === 'string') return value;
    try {
      if (value) {
        const message = value.message;
        if (message != null && toText(message) !== '') return toText(message);
      }
      return toText(value);
    } catch (e) {
      return 'unknown error';
    }
  }

  // A shell error string "code: message" becomes an Error with that code;
  // a text without such a prefix gets the code "error".
  function pageError(value) {
    const text = errorText(value);
    const match = apply(regExpExec, CODED_ERROR, [text]);
    const error = new Err(text);
    defineProperty(error, 'code', {
      value: match ? match[1] : 'error',
      writable: true,
      enumerable: true,
      configurable: true,
    });
    return error;
  }

  // ---- promises and the shell call -------------------------------------------

  function then(promise, onValue, onError) {
    return apply(promiseThen, promise, [onValue, onError]);
  }

  function rejected(error) {
    return new P(function (resolve, reject) {
      reject(error);
    });
  }

  // Runs a method body; an exception while preparing the call rejects the
  // returned promise instead of escaping to the caller.
  function attempt(body) {
    try {
      return body();
    } catch (e) {
      return rejected(e);
    }
  }

  // The one way into the shell: resolves with the command's value, rejects
  // with a page error carrying the code of the shell's error string.
  function call(name, payload, options) {
    return new P(function (resolve, reject) {
      const fail = function (e) {
        reject(pageError(e));
      };
      try {
        const args = options === undefined ? [name, payload] : [name, payload, options];
        const answer = apply(invoke, ipc, args);
        then(apply(promiseResolve, P, [answer]), resolve, fail);
      } catch (e) {
        fail(e);
      }
    });
  }

  // A call whose outcome nobody waits for: failures are dropped.
  function quietly(name, payload) {
    then(call(name, payload), undefined, function () {});
  }

  function command(name) {
    return function () {
      return call(name, {});
    };
  }

  // ---- bytes -------------------------------------------------------------------

  function isArrayBuffer(value) {
    try {
      apply(arrayBufferLength, value, []);
      return true;
    } catch (e) {
      return false;
    }
  }

  function isBytes(value) {
    return isView(value) || isArrayBuffer(value);
  }

  // A Uint8Array over the bytes of a typed array, DataView or ArrayBuffer,
  // sharing its memory; undefined for anything else.
  function bytesOf(value) {
    if (isView(value)) {
      const tag = apply(typedArrayTag, value, []);
      if (tag === undefined) {
        return new U8(
          apply(dataViewBuffer, value, []),
          apply(dataViewOffset, value, []),
          apply(dataViewLength, value, []));
      }
      if (tag === 'Uint8Array' && value instanceof U8) return value;
      return new U8(
        apply(typedArrayBuffer, value, []),
        apply(typedArrayOffset, value, []),
        apply(typedArrayLength, value, []));
    }
    if (isArrayBuffer(value)) return new U8(value);
    return undefined;
  }

  function requireBytes(value) {
    const bytes = bytesOf(value);
    if (bytes === undefined) throw new TypeErr(NEEDS_BYTES);
    return bytes;
  }

  function shellBytes(value) {
    const bytes = bytesOf(value);
    if (bytes === undefined) throw pageError('the shell answered without bytes');
    return bytes;
  }

  function utf8(text) {
    return bytesOf(apply(encodeUtf8, encoder, [text]));
  }

  function fromUtf8(bytes) {
    return apply(decodeUtf8, decoder, [bytes]);
  }

  // ---- cloud answers -----------------------------------------------------------

  // Frame: status (2 bytes, big-endian), header block length n (4 bytes,
  // big-endian), n bytes of header JSON, then the body to the end. The shell
  // hands it over as the head and a buffer of the body's own (the body is
  // then taken as it is, with no pass over its bytes) or as one frame, whose
  // body is copied out into a buffer of its own.
  function broken() {
    return pageError('the shell sent a broken cloud answer');
  }

  function readFrameHead(head, size, whole) {
    if (size < 6) throw broken();
    const status = head[0] * 0x100 + head[1];
    const headerSize = head[2] * 0x1000000 + head[3] * 0x10000 + head[4] * 0x100 + head[5];
    if (headerSize > size - 6 || (!whole && headerSize !== size - 6)) throw broken();
    let headers;
    try {
      headers = parseJSON(fromUtf8(new U8(
        apply(typedArrayBuffer, head, []), apply(typedArrayOffset, head, []) + 6, headerSize)));
    } catch (e) {
      throw broken();
    }
    return {status: status, headers: headers, end: 6 + headerSize};
  }

  function readCloudFrame(reply) {
    let head;
    let body;
    if (isBytes(reply)) {
      const frame = bytesOf(reply);
      const size = apply(typedArrayLength, frame, []);
      head = readFrameHead(frame, size, true);
      body = new U8(size - head.end);
      apply(typedArraySet, body, [new U8(
        apply(typedArrayBuffer, frame, []), apply(typedArrayOffset, frame, []) + head.end,
        size - head.end)]);
    } else {
      const parts = reply !== null && typeof reply === 'object' ? reply : {};
      const headBytes = isBytes(parts.head) ? bytesOf(parts.head) : undefined;
      if (headBytes === undefined || !isArrayBuffer(parts.body)) throw broken();
      head = readFrameHead(headBytes, apply(typedArrayLength, headBytes, []), false);
      body = new U8(parts.body);
    }
    return {
      status: head.status,
      headers: head.headers,
      body: body,
      json: function () {
        return parseJSON(fromUtf8(body));
      },
    };
  }

  function cloudBody(options) {
    const body = options.body;
    if (body == null) {
      return [new U8(0), toText(options.contentType || 'application/octet-stream')];
    }
    if (typeof body === 'string') {
      return [utf8(body), toText(options.contentType || 'text/plain; charset=utf-8')];
    }
    if (isBytes(body)) {
      return [bytesOf(body), toText(options.contentType || 'application/octet-stream')];
    }
    const text = writeJSON(body);
    if (typeof text !== 'string') {
      throw new TypeErr('cloud.request cannot send this body as JSON');
    }
    return [utf8(text), 'application/json'];
  }

  // ---- page-side state -----------------------------------------------------------

  let openListener = null;
  let windowsListener = null;
  let accountListener = null;
  let controlListener = null;
  const waitingLists = [];

  function listenerOrNone(value) {
    return typeof value === 'function' ? value : null;
  }

  function handOverWaitingLists() {
    while (openListener !== null && waitingLists.length > 0) {
      const list = apply(arrayShift, waitingLists, []);
      openListener(list);
    }
  }

  function jsonRpcId(message) {
    try {
      if (message != null && message.id !== undefined) return message.id;
    } catch (e) {
      // an unreadable id is no id
    }
    return null;
  }

  // ---- callbacks the shell evaluates -------------------------------------------------

  function onWindowsEvent(event) {
    if (windowsListener !== null) windowsListener(event);
  }

  function onControlMessage(relayId, message, caller) {
    let replied = false;
    const reply = function (answer) {
      if (replied) return;
      replied = true;
      quietly('ov_control_reply', {id: relayId, answer: answer === undefined ? null : answer});
    };
    const replyWithError = function () {
      reply({
        jsonrpc: '2.0',
        id: jsonRpcId(message),
        error: {code: -32603, message: 'Internal error'},
      });
    };
    if (controlListener === null) {
      replied = true;
      quietly('ov_control_reply', {id: relayId, answer: null, missing: true});
      return;
    }
    let outcome;
    try {
      outcome = controlListener(message, caller, reply);
    } catch (e) {
      replyWithError();
      return;
    }
    // An async listener that fails before replying is answered the same way.
    if (outcome != null && (typeof outcome === 'object' || typeof outcome === 'function')) {
      then(apply(promiseResolve, P, [outcome]), undefined, replyWithError);
    }
  }

  function onAccountStatus(status) {
    if (accountListener !== null) accountListener(status);
  }

  function onOpenPaths(paths) {
    if (!isArray(paths) || paths.length === 0) return;
    const list = apply(arraySlice, paths, []);
    if (openListener !== null) {
      openListener(list);
    } else {
      apply(arrayPush, waitingLists, [list]);
    }
  }

  function defineCallback(name, fn) {
    defineProperty(win, name, {value: fn, writable: false, enumerable: false, configurable: false});
  }

  defineCallback('__ovDesktopWindows', onWindowsEvent);
  defineCallback('__ovDesktopControl', onControlMessage);
  defineCallback('__ovDesktopAccount', onAccountStatus);
  defineCallback('__ovDesktopOpen', onOpenPaths);

  // ---- the API object ------------------------------------------------------------------

  function optionsOf(options) {
    return options == null ? {} : options;
  }

  const api = {
    version: 1,

    openDialog: function (options) {
      return attempt(function () {
        const o = optionsOf(options);
        return call('ov_open_dialog', {
          opts: {multiple: !!o.multiple, filters: o.filters || [], title: o.title || null},
        });
      });
    },

    saveDialog: function (options) {
      return attempt(function () {
        const o = optionsOf(options);
        return call('ov_save_dialog', {
          opts: {defaultPath: o.defaultPath || null, filters: o.filters || [], title: o.title || null},
        });
      });
    },

    openFolderDialog: function (options) {
      return attempt(function () {
        const o = optionsOf(options);
        return call('ov_open_folder_dialog', {opts: {title: o.title || null}});
      });
    },

    readFile: function (path) {
      return attempt(function () {
        return then(call('ov_read_file', {path: toText(path)}), shellBytes);
      });
    },

    writeFile: function (path, data) {
      return attempt(function () {
        const bytes = requireBytes(data);
        const encodedPath = encodeComponent(toText(path));
        const written = call('ov_write_file', bytes, {headers: {'x-ov-path': encodedPath}});
        return then(written, function () {});
      });
    },

    stat: function (path) {
      return attempt(function () {
        return call('ov_stat', {path: toText(path)});
      });
    },

    listDir: function (path) {
      return attempt(function () {
        return call('ov_list_dir', {path: toText(path)});
      });
    },

    launchFiles: command('ov_launch_files'),

    onOpenFiles: function (listener) {
      openListener = listenerOrNone(listener);
      handOverWaitingLists();
    },

    info: command('ov_info'),

    account: {
      status: command('ov_account_status'),
      signIn: command('ov_account_sign_in'),
      cancel: command('ov_account_cancel'),
      signOut: command('ov_account_sign_out'),
      openDevicePage: command('ov_account_open_device'),
      open: command('ov_account_window'),
      closeWindow: command('ov_close_window'),
      onChange: function (listener) {
        accountListener = listenerOrNone(listener);
      },
    },

    cloud: {
      request: function (options) {
        return attempt(function () {
          const o = optionsOf(options);
          const method = apply(toUpperCase, toText(o.method || 'GET'), []);
          const path = toText(o.path || '');
          const bodyAndType = cloudBody(o);
          const answer = call('ov_cloud_request', bodyAndType[0], {
            headers: {'x-ov-method': method, 'x-ov-path': path, 'x-ov-content-type': bodyAndType[1]},
          });
          return then(answer, readCloudFrame);
        });
      },
    },

    windows: {
      open: function (options) {
        return attempt(function () {
          const o = optionsOf(options);
          // A paths value that is no array goes to the shell as it is, which
          // refuses it as an argument of the wrong shape.
          let paths = o.paths || [];
          if (isArray(paths)) {
            const texts = [];
            for (let i = 0; i < paths.length; i++) texts[i] = toText(paths[i]);
            paths = texts;
          }
          return call('ov_windows_open', {
            args: {app: toText(o.app || ''), paths: paths, search: toText(o.search || '')},
          });
        });
      },
      list: command('ov_windows_list'),
      focus: function (id) {
        return attempt(function () {
          return call('ov_windows_focus', {id: toText(id)});
        });
      },
      focusHub: command('ov_windows_focus_hub'),
      closeSelf: command('ov_close_window'),
      onChange: function (listener) {
        windowsListener = listenerOrNone(listener);
      },
    },

    control: {
      start: command('ov_control_start'),
      stop: command('ov_control_stop'),
      server: command('ov_control_server'),
      newToken: command('ov_control_new_token'),
      dropSession: function (id) {
        return attempt(function () {
          return call('ov_control_drop_session', {id: toText(id)});
        });
      },
      onRequest: function (listener) {
        controlListener = listenerOrNone(listener);
      },
    },

    updates: {
      status: command('ov_updates_status'),
      check: command('ov_updates_check'),
      setAuto: function (on) {
        return call('ov_updates_set_auto', {on: !!on});
      },
    },
  };

  // ---- flags: which parts this window keeps -----------------------------------------------

  let account = true;
  let suite = false;
  try {
    const flags = win.__ovShellFlags;
    if (flags != null) {
      account = flags.account !== false;
      suite = flags.suite === true;
    }
  } catch (e) {
    // unreadable flags count as absent
  }
  if (!account) {
    delete api.account;
    delete api.cloud;
  }
  if (!suite) {
    delete api.windows;
    delete api.control;
  }

  for (const key of ['account', 'cloud', 'windows', 'control', 'updates']) {
    if (key in api) freeze(api[key]);
  }
  freeze(api);
  defineProperty(win, 'orvaneDesktop', {value: api, writable: false, enumerable: true, configurable: false});

  // ---- the window follows the page's element fullscreen ----------------------------------

  try {
    if (doc != null && typeof doc.addEventListener === 'function') {
      doc.addEventListener('fullscreenchange', function () {
        let on = false;
        try {
          on = doc.fullscreenElement != null;
        } catch (e) {
          // unreadable state counts as not fullscreen
        }
        quietly('ov_set_fullscreen', {on: on});
      }, true);
    }
  } catch (e) {
    // without a document there is nothing to follow
  }
})();
