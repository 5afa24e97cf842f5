// The suite's hub: opens the apps in windows of their own, opens the files the suite is started
// with in the app that reads them, and follows the windows.
'use strict';

const desktop = window.orvaneDesktop;
const status = document.getElementById('status');
const windowList = document.getElementById('windows');

function say(text, isError) {
  status.textContent = text;
  status.classList.toggle('error', !!isError);
}

// Refreshes may overlap (window events come in bursts): only the latest one writes the list.
let latestRefresh = 0;
let shownList = '';

async function refresh() {
  const mine = ++latestRefresh;
  let windows;
  try {
    windows = await desktop.windows.list();
  } catch (e) {
    if (mine === latestRefresh) say('Could not list the windows: ' + e.message, true);
    return;
  }
  if (mine !== latestRefresh) return;
  // Unchanged lists are left alone, so a button under the pointer stays the same button.
  const shown = JSON.stringify(windows);
  if (shown === shownList) return;
  shownList = shown;
  const items = windows.map((info) => {
    const item = document.createElement('li');
    item.dataset.id = info.id;
    item.classList.toggle('focused', info.focused);
    const button = document.createElement('button');
    button.textContent = 'Focus';
    button.onclick = () => desktop.windows.focus(info.id).catch((e) => say(e.message, true));
    item.append(`${info.title || info.id} (${info.app}) `, button);
    return item;
  });
  windowList.replaceChildren(...items);
}

async function open(app, paths) {
  try {
    const {id} = await desktop.windows.open({app, paths});
    say('Opened ' + id);
  } catch (e) {
    say('Could not open ' + app + ': ' + e.message, true);
  }
}

function fileName(path) {
  return path.split('/').pop();
}

// Files the suite was started with, or that a later start handed over: each drawing opens in a
// Drawing window of its own; the suite has no app for other files.
async function openFiles(paths) {
  const drawings = paths.filter((path) => /\.ovdraw$/i.test(path));
  const others = paths.filter((path) => !drawings.includes(path));
  for (const path of drawings) await open('draw', [path]);
  if (others.length) {
    say('No app of the suite opens ' + others.map(fileName).join(', ') +
        ': only drawings (.ovdraw) open here.', true);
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

// A window's title changes with its page (a drawing's name, unsaved changes) without a window
// event, so the list is also read again every second while the hub is shown.
setInterval(() => {
  if (!document.hidden) refresh();
}, 1000);
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) refresh();
});

refresh();
desktop.onOpenFiles(openFiles);
desktop.launchFiles().then(openFiles, (e) => say('Could not take the files: ' + e.message, true));
