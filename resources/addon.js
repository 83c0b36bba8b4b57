// The collaboration add-on's buttons on the settings tab: each writes its
// code into the channel IDH_RIZEZUV_BTN and clicks it (RizEzuvSvcUtil).
(function () {
  'use strict';
  var CODES = {
    IDH_RIZEZUV_SVC_CHK: 0, IDH_RIZEZUV_SVC_START: 1, IDH_RIZEZUV_SVC_STOP: 2,
    IDH_RIZEZUV_VCF_NEW: 3, IDH_RIZEZUV_VCF_EDIT: 4, IDH_RIZEZUV_VCF_MAN: 5
  };

  function RizEzuvSvcUtil(code) {
    QOR_BRIDGE.clickChannel('IDH_RIZEZUV_BTN', String(code));
  }
  window.RizEzuvSvcUtil = RizEzuvSvcUtil;

  document.addEventListener('DOMContentLoaded', function () {
    Object.keys(CODES).forEach(function (id) {
      var b = document.getElementById(id);
      if (!b) return;
      b.addEventListener('click', function (ev) {
        ev.preventDefault();
        ev.stopPropagation();
        RizEzuvSvcUtil(CODES[id]);
      });
    });
  });
})();
