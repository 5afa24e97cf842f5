// Two big buttons: the left one opens a file and reads it, the right one saves a file and
// writes it.
(() => {
  const api = window.orvaneDesktop;
  const CASE = window.CASE;
  const button = (id, left, text) => {
    const b = document.createElement('button');
    b.id = id;
    b.className = 'zone';
    b.style.left = left + 'px';
    b.textContent = text;
    document.body.appendChild(b);
    return b;
  };
  button('open', 0, 'Open').addEventListener('click', () => {
    check('open', async () => {
      const picked = await api.openDialog({title: CASE.openTitle, filters: CASE.filters});
      if (!picked) return {picked};
      return {picked, ...describe(await api.readFile(picked[0]))};
    });
  });
  button('save', 500, 'Save').addEventListener('click', () => {
    check('save', async () => {
      // Each click takes the next default path of the case.
      const defaultPath = (CASE.defaultPaths || []).shift() || null;
      const path = await api.saveDialog({title: CASE.saveTitle, defaultPath});
      if (!path) return {path};
      await api.writeFile(path, new TextEncoder().encode(CASE.saveText));
      let folder;
      try {
        await api.listDir(path.slice(0, path.lastIndexOf('/')));
        folder = 'listed';
      } catch (e) {
        folder = e.code;
      }
      return {path, folder};
    });
  });
  document.title = 'files ready';
})();
