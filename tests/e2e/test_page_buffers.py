"""The bytes a page gets from the shell are ordinary buffers of its own, on both roads of page
calls (the web-process extension's and the app scheme's): a readFile result and a cloud
answer's body move to a worker and by structuredClone as any buffer the page made; the body's
buffer holds the body alone, so the page checks the answer's checksum header over body.buffer;
the buffers a page hands to writeFile and cloud.request can be moved afterwards too; and a large
result the page writes to stays its own, and leaves nothing behind once the page lets go of it."""

import hashlib
import os
import shutil
import sys
import tempfile
import unittest

from account_base import AccountTestCase
from harness import HERE, _live_members, program_without_extension, wait_until

sys.path.insert(0, os.path.join(HERE, "..", "support"))
from https_site import Answer  # noqa: E402

# Moves a buffer it is sent back as the SHA-256 of its bytes and their count.
WORKER = """onmessage = async (event) => {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', event.data));
  postMessage({length: event.data.byteLength,
               sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')});
};
"""

# In the page: every way a buffer of the page's own can be moved, tried on what each call gives.
SCRIPT = """
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const sha256 = async (buffer) => hex(new Uint8Array(await crypto.subtle.digest('SHA-256', buffer)));
const worker = new Worker('digest_worker.js');
const toWorker = (buffer) => new Promise((resolve, reject) => {
  worker.onmessage = (event) => resolve(event.data);
  worker.onerror = (event) => reject(new Error('worker: ' + event.message));
  worker.postMessage(buffer, [buffer]);
});
// What a page sees of bytes it got, and what became of each way of moving their buffer.
async function moves(get) {
  const first = await get();
  const seen = {type: Object.prototype.toString.call(first), length: first.length,
                byteOffset: first.byteOffset, bufferLength: first.buffer.byteLength,
                sha256: await sha256(first.buffer)};
  const out = {seen};
  for (const [way, move] of [
    ['structuredClone', async (buffer) => {
      const moved = structuredClone(buffer, {transfer: [buffer]});
      return {length: moved.byteLength, sha256: await sha256(moved)};
    }],
    ['worker', toWorker],
    ['transfer', async (buffer) => {
      const moved = buffer.transfer();
      return {length: moved.byteLength, sha256: await sha256(moved)};
    }],
  ]) {
    const buffer = (await get()).buffer;
    try {
      const moved = await move(buffer);
      out[way] = {moved, left: buffer.byteLength};
    } catch (e) {
      out[way] = {error: String(e && e.message || e)};
    }
  }
  return out;
}
// Whether a buffer the page handed to a call can still be moved.
function movable(buffer) {
  try {
    const moved = structuredClone(buffer, {transfer: [buffer]});
    return {moved: moved.byteLength, left: buffer.byteLength};
  } catch (e) {
    return {error: String(e && e.message || e)};
  }
}
const [path, , emptyPath] = await api.launchFiles();
const out = {};
// No bytes at all: still a buffer of the page's own.
const emptyFile = await api.readFile(emptyPath);
const emptyBody = (await api.cloud.request({path: '/api/v1/sync/empty'})).body;
out.empty = [emptyFile, emptyBody].map((bytes) => ({
  length: bytes.length, byteOffset: bytes.byteOffset, ...movable(bytes.buffer)}));
out.readFile = await moves(() => api.readFile(path));
out.cloud = await moves(async () => (await api.cloud.request({path: '/api/v1/sync/drawing'})).body);
// The check an app makes of what it got: the checksum header over the body's buffer.
const answer = await api.cloud.request({path: '/api/v1/sync/drawing'});
out.checked = {headers: answer.headers,
               matches: answer.headers['x-orvane-sha256'] === await sha256(answer.body.buffer)};

const written = new Uint8Array(%(write_size)d).map((_, i) => (i * 13 + (i >> 10)) & 255);
const writtenSha = await sha256(written);
await api.writeFile(path + '.copy', written);
out.afterWrite = {sha256: writtenSha, ...movable(written.buffer)};
const sent = new Uint8Array(%(write_size)d).map((_, i) => (i * 5 + (i >> 10)) & 255);
const sentSha = await sha256(sent);
const echo = await api.cloud.request({method: 'POST', path: '/api/v1/sync/echo', body: sent.buffer});
out.afterSend = {sha256: sentSha, echoed: await sha256(echo.body.buffer), ...movable(sent.buffer)};
return out;
"""

# In the page: a large result the page writes to, the same file read again, and more results
# the page lets go of at once.
WRITE_AND_LET_GO = """
const [path] = await api.launchFiles();
const mine = await api.readFile(path);
const places = [0, 4096, 65537, mine.length - 1];
for (const at of places) mine[at] ^= 0xff;
const again = await api.readFile(path);
for (let i = 0; i < 16; i++) await api.readFile(path);
return {mine: places.map((at) => mine[at]), again: places.map((at) => again[at])};
"""

# Garbage enough that the engine collects what the page let go of.
PRESSURE = """
for (let i = 0; i < 32; i++) new Uint8Array(4 << 20)[i] = 1;
return null;
"""

# The buffers the engine makes next, of the results' size: how many hold anything but zeros.
FRESH = """
let dirty = 0;
for (let i = 0; i < 48; i++) {
  const bytes = new Uint8Array(%(size)d);
  const words = new Uint32Array(bytes.buffer, 0, bytes.length >> 2);
  let any = 0;
  for (let j = 0; j < words.length; j++) any |= words[j];
  for (let j = words.length * 4; j < bytes.length; j++) any |= bytes[j];
  if (any !== 0) dirty++;
}
return dirty;
"""


def mapped_byte_files(group):
    """How many mappings of the memory files that carry page bytes the processes of the
    program's group hold."""
    count = 0
    for pid in _live_members(group):
        try:
            with open(f"/proc/{pid}/maps") as f:
                count += sum("memfd:ov-bytes" in line for line in f)
        except OSError:
            pass
    return count


def pattern(size, step):
    return bytes((i * step + (i >> 10)) & 255 for i in range(size))


class PageBufferTest(AccountTestCase):
    ROADS = ("extension", "app scheme")
    # Past a page, and past the extension's staging buffer of 1 MiB for the bytes a page sends.
    FILE_SIZE = (2 << 20) + 5
    BODY_SIZE = (1 << 20) + 3
    WRITE_SIZE = (1 << 20) + (1 << 19) + 7

    def setUp(self):
        super().setUp()
        folder = tempfile.mkdtemp(prefix="ov-buffers-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.file = os.path.join(folder, "drawing.bin")
        self.file_bytes = pattern(self.FILE_SIZE, 7)
        with open(self.file, "wb") as f:
            f.write(self.file_bytes)
        open(self.file + ".copy", "wb").close()  # a launch file, so the page may write it
        self.empty = os.path.join(folder, "empty.bin")
        open(self.empty, "wb").close()
        self.body = pattern(self.BODY_SIZE, 11)
        self.road = None

    def start(self, box, args=(), cwd=None, program=None):
        # The account tests' start-up, with the worker in the app folder, the files the page
        # reads and writes, and on the road under test.
        with open(os.path.join(box.app, "digest_worker.js"), "w") as f:
            f.write(WORKER)
        if self.road == "app scheme":
            program = program_without_extension(box)
        return super().start(box, [*args, self.file, self.file + ".copy", self.empty], cwd,
                             program)

    def start_on(self, road):
        for shell in self.shells:
            shell.kill()
        with self.collector.cond:
            self.collector.reports.clear()
        self.road = road
        shell = self.start_account()
        self.website.sync_answer("/api/v1/sync/drawing", Answer(200, self.body, [
            ("Content-Type", "application/octet-stream"),
            ("X-Orvane-Sha256", hashlib.sha256(self.body).hexdigest()),
            ("Set-Cookie", "session=1")]))
        self.website.sync_answer("/api/v1/sync/empty", Answer(200, b"", []))
        self.website.sync_answer("/api/v1/sync/echo", lambda record: Answer(
            200, record.body, [("Content-Type", "application/octet-stream")]))
        self.sign_in_from_the_page()
        return shell

    def assertMoves(self, got, content):
        """Every way of moving the buffer moved all of `content` and left nothing behind."""
        whole = {"length": len(content), "sha256": hashlib.sha256(content).hexdigest()}
        self.assertEqual(got["seen"], {"type": "[object Uint8Array]", "length": len(content),
                                       "byteOffset": 0, "bufferLength": len(content),
                                       "sha256": whole["sha256"]})
        for way in ("structuredClone", "worker", "transfer"):
            self.assertEqual(got[way], {"moved": whole, "left": 0}, way)

    def test_bytes_the_page_gets_or_gives_are_buffers_it_can_move(self):
        script = SCRIPT % {"write_size": self.WRITE_SIZE}
        for road in self.ROADS:
            with self.subTest(road):
                self.start_on(road)
                got = self.value(script)
                self.assertEqual(got["empty"], [{"length": 0, "byteOffset": 0, "moved": 0,
                                                 "left": 0}] * 2)
                self.assertMoves(got["readFile"], self.file_bytes)
                # The body alone: its buffer starts with it and ends with it, no headers.
                self.assertMoves(got["cloud"], self.body)
                self.assertEqual(got["checked"], {"matches": True, "headers": {
                    "content-type": "application/octet-stream",
                    "x-orvane-sha256": hashlib.sha256(self.body).hexdigest()}})
                written = pattern(self.WRITE_SIZE, 13)
                with open(self.file + ".copy", "rb") as f:
                    self.assertEqual(f.read(), written)
                length = self.WRITE_SIZE
                self.assertEqual(got["afterWrite"], {
                    "sha256": hashlib.sha256(written).hexdigest(), "moved": length, "left": 0})
                sent = got["afterSend"]
                self.assertEqual(sent["echoed"], sent["sha256"])
                self.assertEqual({k: sent[k] for k in ("moved", "left")},
                                 {"moved": length, "left": 0})
                self.assertEqual(self.website.requests("/api/v1/sync/echo")[-1].body,
                                 pattern(self.WRITE_SIZE, 5))
                self.assert_token_kept(self.shells[-1])

    def test_a_large_result_is_the_pages_own_and_leaves_nothing_behind(self):
        # The extension's road, where a large result lies in the memory file's pages.
        self.road = "extension"
        shell = self.start_account()
        got = self.value(WRITE_AND_LET_GO)
        places = [0, 4096, 65537, self.FILE_SIZE - 1]
        self.assertEqual(got["again"], [self.file_bytes[at] for at in places])
        self.assertEqual(got["mine"], [self.file_bytes[at] ^ 0xFF for at in places])

        # Once the page let go of them, the engine has its memory back as it was: no mapping
        # of a memory file is left, and the buffers it makes there are zeros.
        def let_go():
            self.value(PRESSURE)
            return mapped_byte_files(shell.process.pid) == 0

        wait_until(let_go, timeout=60, interval=0.2, what="the end of every mapping")
        self.assertEqual(self.value(FRESH % {"size": self.FILE_SIZE}), 0)


if __name__ == "__main__":
    unittest.main()
