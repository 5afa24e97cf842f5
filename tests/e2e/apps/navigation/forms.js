// Forms to another site: a POST the page submits itself at once, a POST the person submits,
// a GET the page asks for on the person's click, and a POST the person submits to a window of
// its own.
(() => {
  const form = (id, method, path, left, top) => {
    const element = document.createElement('form');
    element.id = id;
    element.method = method;
    element.action = window.CASE.site + path;
    element.innerHTML = '<input type="hidden" name="secret" value="drawing-' + id + '">' +
      '<button class="zone" style="left:' + left + 'px; top: ' + top + 'px">' + id + '</button>';
    document.body.appendChild(element);
    return element;
  };
  const posted = form('posted', 'post', '/posted', 0, 0);
  form('clicked', 'post', '/clicked', 400, 0);
  const asked = form('asked', 'get', '/asked', 800, 0);
  form('apart', 'post', '/apart', 0, 200).target = '_blank';
  asked.querySelector('button').type = 'button';
  asked.querySelector('button').onclick = () => asked.requestSubmit();
  document.title = 'nav ready';
  posted.submit();
})();
