// Signing in and drawings kept on the maker's website, through the desktop bridge: the page
// never sees the sign-in token, the shell adds it to each cloud request.
'use strict';

(function () {
  const account = window.orvaneDesktop && window.orvaneDesktop.account;
  const cloud = window.orvaneDesktop && window.orvaneDesktop.cloud;
  if (!account || !cloud) return;  // sign-in is off in this build

  const accountButton = document.getElementById('account');
  const toggle = document.getElementById('cloud-toggle');
  const panel = document.getElementById('cloud');
  const note = document.getElementById('cloud-note');
  const list = document.getElementById('cloud-list');
  let signedIn = false;

  function showAccount(status) {
    signedIn = status.state === 'signed_in';
    const user = status.user || {};
    const who = [user.name, user.email && user.name ? `(${user.email})` : user.email]
      .filter(Boolean).join(' ');
    accountButton.textContent = signedIn ? (user.name || user.email || 'Account') :
      status.state === 'waiting' ? 'Signing in…' : 'Sign in';
    const signedInTip = 'Signed in' + (who ? ' as ' + who : '') + ': see your account or sign out';
    accountButton.title = signedIn ? signedInTip :
      status.state === 'waiting' ? 'Approve the code on the website to finish signing in' :
      'Sign in to keep drawings in the cloud';
    accountButton.hidden = status.state === 'off' || status.state === 'unknown';
    toggle.hidden = accountButton.hidden;
    if (!panel.hidden) refresh();
  }

  async function request(options) {
    const answer = await cloud.request(options);
    if (answer.status === 401) throw new Error('Sign in again to reach your cloud drawings.');
    if (answer.status >= 400) throw new Error('The website answered ' + answer.status + '.');
    return answer;
  }

  async function refresh() {
    list.replaceChildren();
    if (!signedIn) {
      note.textContent = 'Sign in to see the drawings kept on your account.';
      return;
    }
    note.textContent = 'Loading…';
    try {
      const answer = await request({path: '/api/v1/sync/drawings'});
      const data = answer.json().data || {};
      const drawings = Array.isArray(data.drawings) ? data.drawings : [];
      note.textContent = drawings.length ? '' : 'No drawings in the cloud yet.';
      for (const drawing of drawings) {
        const item = document.createElement('li');
        const open = document.createElement('button');
        open.textContent = String(drawing.name || drawing.id);
        open.onclick = () => openFromCloud(drawing);
        item.append(open);
        list.append(item);
      }
    } catch (e) {
      note.textContent = e.message;
    }
  }

  async function openFromCloud(drawing) {
    try {
      const answer = await request({path: '/api/v1/sync/drawings/' + encodeURIComponent(drawing.id)});
      window.tessalyDrawing.load(answer.body, String(drawing.name || drawing.id));
    } catch (e) {
      note.textContent = e.message;
    }
  }

  async function upload() {
    if (!signedIn) {
      account.open();
      return;
    }
    note.textContent = 'Saving…';
    try {
      const name = encodeURIComponent(window.tessalyDrawing.name());
      await request({method: 'POST', path: '/api/v1/sync/drawings?name=' + name,
                     body: window.tessalyDrawing.bytes(), contentType: 'application/json'});
      await refresh();
    } catch (e) {
      note.textContent = e.message;
    }
  }

  accountButton.onclick = () => account.open();
  toggle.onclick = () => {
    panel.hidden = !panel.hidden;
    window.dispatchEvent(new Event('resize'));
    if (!panel.hidden) refresh();
  };
  document.getElementById('cloud-refresh').onclick = refresh;
  document.getElementById('cloud-upload').onclick = upload;
  account.onChange(showAccount);
  account.status().then(showAccount, () => {});
})();
