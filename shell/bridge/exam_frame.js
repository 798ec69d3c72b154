// Runs in the application's isolated world of every frame; only the exam frame (a direct child of our own
// top document) does anything: as each document starts, before any script of the page's own, and once a
// second after, it tells the app's page that its renderer still runs scripts.
// A renderer that hangs (a page's endless loop) or dies stops telling, and the app's page restarts it. The
// exam page can imitate the beat, but only while it runs, which is all the beat says.
(function () {
  'use strict';
  if (window.top === window || window.parent !== window.top) return;
  function beat() {
    try {
      // Delivered only to a parent of our own origin.
      window.parent.postMessage({ lumedrix: 'exam-page-beat' }, 'app://lumedrix');
    } catch (e) {
      // A parent that has gone: nothing to tell.
    }
  }
  beat();
  setInterval(beat, 1000);
})();
