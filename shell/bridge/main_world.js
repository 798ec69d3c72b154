// Injected into the top frame's main world: the transport behind ui/native. It only posts messages to
// the isolated-world relay and matches the answers; it holds no channel of its own.
(function (testHooks) {
  'use strict';
  if (window.top !== window || location.origin !== 'app://lumedrix' || window.__lumedrixHost) return;

  var ORIGIN = 'app://lumedrix';
  // Call ids are unique for the life of the process: an answer to a call of an earlier document (before a
  // reload) still reaches this one, and must match none of its calls. Each document's ids start with the
  // time it was created and 128 random bits.
  var random = new Uint32Array(4);
  crypto.getRandomValues(random);
  var prefix = Math.round(performance.timeOrigin).toString(36) + '.' + Array.prototype.map.call(random, function (n) {
    return n.toString(36);
  }).join('.') + '.';
  var counter = 0;
  var waiting = new Map();

  window.addEventListener('message', function (event) {
    if (event.source !== window || event.origin !== ORIGIN) return;
    var m = event.data;
    if (!m || m.lumedrix !== 'answer' || !waiting.has(m.id)) return;
    var w = waiting.get(m.id);
    waiting.delete(m.id);
    var value;
    try {
      value = JSON.parse(m.payload);
    } catch (e) {
      w.reject('Invalid answer from the native shell');
      return;
    }
    if (m.ok) w.resolve(value);
    else w.reject(typeof value === 'string' ? value : String(value));
  });

  var host = {
    call: function (kind, name, args) {
      return new Promise(function (resolve, reject) {
        var id = prefix + ++counter;
        waiting.set(id, { resolve: resolve, reject: reject });
        window.postMessage({ lumedrix: 'call', id: id, kind: kind, name: name, args: args }, ORIGIN);
      });
    },
    testHooks: testHooks,
  };
  Object.defineProperty(window, '__lumedrixHost', { value: Object.freeze(host), configurable: false, writable: false });
  // For an interface that started before the shell put this in place (see WebPage::check_bridge).
  window.dispatchEvent(new Event('lumedrix-host'));
})(__LUMEDRIX_TEST_HOOKS__);
