// Helpers shared by the file-access test pages.
window.CASE = window.CASE || {mode: 'ops', ops: []};

window.sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The test hands the page a late value by writing a file into the app folder; polled, bounded.
// Every value handed over has content: an empty answer is a file not whole yet, asked again.
window.waitForAppFile = async function (name, timeoutMs) {
  const deadline = Date.now() + (timeoutMs || 60000);
  while (Date.now() < deadline) {
    const response = await fetch(name + '?t=' + Date.now(), {cache: 'no-store'});
    if (response.ok) {
      const text = await response.text();
      if (text !== '') return text;
    }
    await sleep(100);
  }
  throw new Error('no app file ' + name);
};

const hexDigits = '0123456789abcdef';
window.toHex = function (bytes) {
  let out = '';
  for (const b of bytes) out += hexDigits[b >> 4] + hexDigits[b & 15];
  return out;
};

window.fromHex = function (text) {
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.substr(i * 2, 2), 16);
  return out;
};

// What the page saw of a file's bytes; the whole content only for small files.
window.describe = function (bytes) {
  const seen = {type: Object.prototype.toString.call(bytes), length: bytes.length};
  if (bytes.length <= 65536) {
    seen.hex = toHex(bytes);
    seen.text = new TextDecoder('utf-8', {fatal: false}).decode(bytes);
  }
  return seen;
};

// Bytes of an op: {text}, {hex} or {size, fill}.
window.bytesOf = function (what) {
  if (what.text !== undefined) return new TextEncoder().encode(what.text);
  if (what.hex !== undefined) return fromHex(what.hex);
  return new Uint8Array(what.size).fill(what.fill || 0);
};

window.runOp = async function (op) {
  const api = window.orvaneDesktop;
  switch (op.op) {
    case 'gate':
      // Holds the remaining ops until the test has changed the files.
      await report('gateWaiting', op.name);
      return await waitForAppFile(op.name, 60000);
    case 'launchFiles':
      return await api.launchFiles();
    case 'readFile':
      return describe(await api.readFile(op.path));
    case 'readDigest': {
      // Files too large to report whole: their length and SHA-256.
      const bytes = await api.readFile(op.path);
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      return {type: Object.prototype.toString.call(bytes), length: bytes.length,
              sha256: toHex(digest)};
    }
    case 'writeFile':
      return await api.writeFile(op.path, bytesOf(op));
    case 'writeView': {
      // Part of a buffer, seen through a view of the given kind: only that part is written.
      const buffer = fromHex(op.hex).buffer;
      const views = {
        Uint8Array: () => new Uint8Array(buffer, op.offset, op.length),
        DataView: () => new DataView(buffer, op.offset, op.length),
        Uint16Array: () => new Uint16Array(buffer, op.offset, op.length / 2),
        ArrayBuffer: () => buffer.slice(op.offset, op.offset + op.length),
      };
      return await api.writeFile(op.path, views[op.as]());
    }
    case 'writeTogether': {
      // Several writes of one target at once, each with its own content, and reads among
      // them; a read tells its length, its first byte and whether all its bytes are that one.
      const writes = op.fills.map((fill) => api.writeFile(op.path, bytesOf({size: op.size, fill})));
      const reads = [];
      for (let i = 0; i < (op.reads || 0); i++) {
        reads.push(api.readFile(op.path).then((bytes) => ({
          length: bytes.length, first: bytes[0], uniform: bytes.every((b) => b === bytes[0])})));
      }
      return {writes: await Promise.all(writes), reads: await Promise.all(reads)};
    }
    case 'stat': {
      const value = await api.stat(op.path);
      return value === null ? null : {keys: Object.keys(value), value};
    }
    case 'listDir':
      return await api.listDir(op.path);
    default:
      throw new Error('unknown op ' + op.op);
  }
};
