// Common part of the console's dialog pages. A dialog page runs in a frame
// of the main page's modal layer; the main page's bridge calls the page
// functions it registers here, and its clicks go to the program through the
// main page, tagged with the dialog's modal level.
(function () {
  'use strict';
  var params = new URLSearchParams(window.location.search);
  var modal = Number(params.get('modal')) || 0;
  var parentBridge = window.parent !== window ? window.parent.QOR_BRIDGE : null;

  window.QOR_DIALOG = {
    modal: modal,
    ready: false,
    functions: Object.create(null),
    register: function (name, fn) { this.functions[name] = fn; },
    // Writes a channel's datum and clicks it (see the main page's channels).
    clickChannel: function (id, datum) {
      var el = document.getElementById(id);
      if (el) el.textContent = datum == null ? '' : String(datum);
      if (parentBridge) parentBridge.postClick(modal, id, datum, document);
    }
  };

  document.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'F5' || ((ev.ctrlKey || ev.metaKey) && (ev.key === 'r' || ev.key === 'R'))) ev.preventDefault();
    if (ev.key === 'Escape' && parentBridge) { ev.preventDefault(); parentBridge.postClick(modal, 'ButtonCancel', '', document); }
  });
  document.addEventListener('DOMContentLoaded', function () {
    if (!parentBridge) return;
    parentBridge.delegateClicks(document, modal, null);
    window.QOR_DIALOG.ready = true;
    parentBridge.dialogReady(modal);
  });
})();
