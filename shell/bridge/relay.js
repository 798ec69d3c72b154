// Runs in the application's isolated world of the top frame only. It is the one holder of the web
// channel; the page's main world and every frame reach native code only through the checked
// postMessage below.
(function (testHooks) {
  'use strict';
  if (window.top !== window || location.origin !== 'app://lumedrix' || window.__lumedrixRelayStarted) return;

  var ORIGIN = 'app://lumedrix';
  // What the shell's check after every load looks for (this world's globals are not the page's): started,
  // and ready once the channel is up. A renderer that came up while the one before it was dying can have the
  // relay without a working channel; the shell then loads the page again.
  Object.defineProperty(window, '__lumedrixRelayStarted', { value: true });
  var bridge = null;
  var queued = [];
  // No call waits for ever on a channel that never comes up: after this long they fail, and the interface
  // says it has lost its native half (the shell's reloads normally mend it well before).
  var CONNECT_MS = 20000;
  var UNAVAILABLE = 'lumedrix:bridge-unavailable';
  var givenUp = false;
  function refuse(message) {
    window.postMessage({ lumedrix: 'answer', id: message.id, ok: false, payload: JSON.stringify(UNAVAILABLE) }, ORIGIN);
  }
  setTimeout(function () {
    if (bridge) return;
    givenUp = true;
    queued.splice(0).forEach(refuse);
  }, CONNECT_MS);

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
  var transport = typeof qt === 'object' && qt ? qt.webChannelTransport : undefined;
  if (transport) {
    new QWebChannel(transport, function (channel) {
      bridge = channel.objects.lumedrixBridge;
      bridge.answered.connect(function (id, ok, payload) {
        window.postMessage({ lumedrix: 'answer', id: id, ok: ok, payload: payload }, ORIGIN);
      });
      Object.defineProperty(window, '__lumedrixRelayReady', { value: true });
      queued.splice(0).forEach(forward);
    });
  }

  window.addEventListener('message', function (event) {
    // Only our own top document may call: not a frame, not another origin.
    if (event.source !== window || event.origin !== ORIGIN || window.top !== window) return;
    var m = event.data;
    if (!m || m.lumedrix !== 'call') return;
    if (typeof m.id !== 'string' || typeof m.kind !== 'string' || typeof m.name !== 'string') return;
    var message = { id: m.id, kind: m.kind, name: m.name, args: m.args };
    if (bridge) forward(message);
    else if (givenUp) refuse(message);
    else queued.push(message);
  });
})(__LUMEDRIX_TEST_HOOKS__);
