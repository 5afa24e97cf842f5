// The suite's hub: opens the apps in windows of their own and follows their windows.
'use strict';

const desktop = window.orvaneDesktop;
const status = document.getElementById('status');

function say(text, isError) {
  status.textContent = text;
  status.classList.toggle('error', !!isError);
}

async function refresh() {
  const list = document.getElementById('windows');
  list.replaceChildren();
  for (const info of await desktop.windows.list()) {
    const item = document.createElement('li');
    item.classList.toggle('focused', info.focused);
    const button = document.createElement('button');
    button.textContent = 'Focus';
    button.onclick = () => desktop.windows.focus(info.id).catch((e) => say(e.message, true));
    item.append(`${info.title || info.id} (${info.app}) `, button);
    list.append(item);
  }
}

async function open(app, paths) {
  try {
    const {id} = await desktop.windows.open({app, paths});
    say('Opened ' + id);
  } catch (e) {
    say('Could not open ' + app + ': ' + e.message, true);
  }
}

for (const button of document.querySelectorAll('[data-app]')) {
  button.onclick = () => open(button.dataset.app);
}
document.getElementById('open-with-file').onclick = async () => {
  const picked = await desktop.openDialog({
    title: 'Open a drawing',
    filters: [{name: 'Drawings', extensions: ['ovdraw']}],
  });
  if (picked) await open('draw', picked);
};

desktop.windows.onChange((event) => {
  const item = document.createElement('li');
  item.textContent = `${new Date().toLocaleTimeString()} ${event.type} ${event.id}`;
  document.getElementById('events').prepend(item);
  refresh();
});

refresh();
