// Runs in the application's isolated world of the top frame only. It is the one holder of the web
// channel; the page's main world and every frame reach native code only through the checked
// postMessage below.
(function (testHooks) {
  'use strict';
  if (window.top !== window || location.origin !== 'app://lumedrix' || window.__lumedrixRelayReady) return;

  var ORIGIN = 'app://lumedrix';
  // What the shell's check after every load looks for; this world's globals are not the page's.
  Object.defineProperty(window, '__lumedrixRelayReady', { value: true });
  var bridge = null;
  var queued = [];

  function forward(message) {
    // Test builds: the engine's floor for the bridge benchmark, a channel method that echoes.
    if (testHooks && message.kind === 'echo') {
      bridge.echo(JSON.stringify(message.args), function (value) {
        window.postMessage({ lumedrix: 'answer', id: message.id, ok: true, payload: value }, ORIGIN);
      });
      return;
    }
    bridge.call(message.id, message.kind, message.name, JSON.stringify(message.args === undefined ? {} : message.args));
  }

  // eslint-disable-next-line no-undef
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.lumedrixBridge;
    bridge.answered.connect(function (id, ok, payload) {
      window.postMessage({ lumedrix: 'answer', id: id, ok: ok, payload: payload }, ORIGIN);
    });
    queued.splice(0).forEach(forward);
  });

  window.addEventListener('message', function (event) {
    // Only our own top document may call: not a frame, not another origin.
    if (event.source !== window || event.origin !== ORIGIN || window.top !== window) return;
    var m = event.data;
    if (!m || m.lumedrix !== 'call') return;
    if (typeof m.id !== 'string' || typeof m.kind !== 'string' || typeof m.name !== 'string') return;
    var message = { id: m.id, kind: m.kind, name: m.name, args: m.args };
    if (bridge) forward(message);
    else queued.push(message);
  });
})(__LUMEDRIX_TEST_HOOKS__);
