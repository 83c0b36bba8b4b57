// The data-root move: its progress dialog (dataroot.html) and, on the main
// page, the notice left behind when the console restarts for the new root.
(function () {
  'use strict';
  function byId(id) { return document.getElementById(id); }

  // One step of the move, as text.
  function DRM_step(text) {
    var list = byId('IDH_DRM_STEPS');
    if (!list) return;
    var li = document.createElement('li');
    li.textContent = String(text);
    list.appendChild(li);
  }

  // The console is about to end: the page it leaves says where to go.
  function DRM_console_moved(root, text) {
    window.QOR_END_TEXT = String(text);
  }

  if (window.QOR_DIALOG) {
    window.QOR_DIALOG.register('DRM_step', DRM_step);
  } else if (window.QOR_BRIDGE) {
    window.QOR_BRIDGE.register('DRM_console_moved', DRM_console_moved);
  }
})();
