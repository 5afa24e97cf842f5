// What the hub and the app pages share: a page-wide button that takes its stage to element
// fullscreen, and reports of every fullscreen change.
(function () {
  window.setUpStage = function (who) {
    const stage = document.getElementById('stage');
    stage.addEventListener('click', () => {
      stage.requestFullscreen().then(
        () => report('fullscreen-request:' + who, {ok: true}),
        (e) => report('fullscreen-request:' + who, {ok: false, error: String(e && e.message)}));
    });
    let changes = 0;
    document.addEventListener('fullscreenchange', () => {
      report('fullscreen:' + who, {
        n: changes++,
        element: document.fullscreenElement ? document.fullscreenElement.id : null,
      });
    });
  };
})();
