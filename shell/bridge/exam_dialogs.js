// Runs in the main world of the exam frame (a direct child of our own top document) only: the page's alert,
// confirm and prompt wait for the student's answer in the app's own in-window dialog, as the engine's would,
// but holding only this page's renderer. Each asks the shell's dialog server in a synchronous request; when
// that fails, they answer at once as the shell does for the engine's own (nothing, false, null).
(function (address) {
  'use strict';
  if (window.top === window || window.parent !== window.top || !address) return;

  function ask(type, message, defaultText) {
    try {
      var request = new XMLHttpRequest();
      request.open('POST', address, false);
      request.setRequestHeader('Content-Type', 'text/plain');
      request.send(JSON.stringify({ type: type, message: String(message), defaultText: String(defaultText) }));
      if (request.status !== 200) return null;
      return JSON.parse(request.responseText);
    } catch (e) {
      return null;
    }
  }

  var define = function (name, fn) {
    Object.defineProperty(window, name, { value: fn, writable: true, configurable: true });
  };
  define('alert', function alert(message) {
    ask('alert', arguments.length ? message : '', '');
  });
  define('confirm', function confirm(message) {
    var answer = ask('confirm', arguments.length ? message : '', '');
    return !!(answer && answer.ok === true);
  });
  define('prompt', function prompt(message, defaultText) {
    var answer = ask('prompt', arguments.length ? message : '', defaultText === undefined ? '' : defaultText);
    return answer && answer.ok === true && typeof answer.text === 'string' ? answer.text : null;
  });
})(__LUMEDRIX_DIALOG_ADDRESS__);
