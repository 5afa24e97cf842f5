// Writes one large target over and over, generation after generation: generation g is the
// size's worth of the byte g. Reports before and after each write.
(async () => {
  const api = window.orvaneDesktop;
  const CASE = window.CASE;
  const bytes = new Uint8Array(CASE.size);
  document.title = 'files writing';
  for (let g = CASE.start; g < CASE.start + CASE.count; g++) {
    bytes.fill(g);
    await report('writing', g);
    try {
      await api.writeFile(CASE.target, bytes);
    } catch (e) {
      await report('writeError', {g, error: e.message, code: e.code});
      return;
    }
    await report('wrote', g);
  }
  await report('finished', true);
})();
