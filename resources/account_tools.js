// The console's account tools page script: the generator, the CSV import,
// the account report and the account-capture switch of the accounts tab.
'use strict';
(function () {
  function byId(id) { return document.getElementById(id); }

  // The capture switch: the pressed button is disabled, the other enabled,
  // and the program gets the word (it writes the setting only on a change).
  // The program's echo of the mode (after a list rebuild, and after every
  // press it handles) only sets the buttons and sends nothing back; an echo
  // read before a press may arrive after it, and the press's own echo
  // follows it.
  function showCaptureMode(word) {
    var w = String(word) === 'START' ? 'START' : 'STOP';
    var start = byId('IDH_CAP_B1'), stop = byId('IDH_CAP_B2');
    if (start) start.disabled = w === 'START';
    if (stop) stop.disabled = w === 'STOP';
    var state = byId('IDH_CAP_STATE');
    if (state) state.textContent = w === 'START' ? 'started' : 'stopped';
    return w;
  }
  function USR_captchermode(word) { showCaptureMode(word); }
  function pressCapture(word) { QOR_BRIDGE.clickChannel('IDH_CAP_USER', showCaptureMode(word)); }

  QOR_BRIDGE.register('USR_captchermode', USR_captchermode);

  document.addEventListener('DOMContentLoaded', function () {
    [['IDH_CAP_B1', 'START'], ['IDH_CAP_B2', 'STOP']].forEach(function (b) {
      var el = byId(b[0]);
      if (el) el.addEventListener('click', function (ev) { ev.stopPropagation(); pressCapture(b[1]); });
    });
  });
})();
