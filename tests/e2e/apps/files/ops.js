// Runs the test's list of bridge calls in order and reports each result under its key.
(async () => {
  for (const op of window.CASE.ops) {
    await check(op.key, () => runOp(op));
  }
  document.title = 'files done';
  await report('done', true);
})();
