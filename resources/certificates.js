// The console's certificates page script: the TLS section of the settings
// tab (domain selector, pass phrase, file rows) and its click channels.
(function () {
  'use strict';
  function byId(id) { return document.getElementById(id); }

  // Shows `domain` in the selector (adding it when the list lacks it) and in
  // the hidden input the program reads. The program sends it after the pass
  // phrase of that domain, so the pass-phrase field is that domain's from now;
  // `fill` marks that fill of the field (sent back with the page's values).
  function CERT_set_domain(domain, fill) {
    domain = domain == null ? '' : String(domain);
    var mark = byId('IDH_PASS_FILL');
    if (mark) mark.value = fill == null ? '' : String(fill);
    var input = byId('IDH_DOMAIN');
    if (input) input.value = domain;
    var owner = byId('IDH_PASS_DOMAIN');
    if (owner) owner.value = domain;
    var sel = byId('IDH_DOMAIN_SELECTOR');
    if (!sel || !domain) return;
    var found = Array.prototype.some.call(sel.options, function (o) { return o.value === domain; });
    if (!found) {
      var o = document.createElement('option');
      o.value = domain;
      o.textContent = domain;
      sel.appendChild(o);
    }
    sel.value = domain;
  }

  QOR_BRIDGE.register('CERT_set_domain', CERT_set_domain);

  document.addEventListener('change', function (ev) {
    var t = ev.target;
    if (!t) return;
    if (t.id === 'IDH_DOMAIN_SELECTOR') {
      // The field holds the pass phrase of the domain shown before until the
      // program fills it for the new one; meanwhile it is no domain's, and a
      // settings write sent in between stores no pass phrase.
      byId('IDH_DOMAIN').value = t.value;
      byId('TLS_PRIVATE_KEY_PASS_INPUT').value = '';
      byId('IDH_PASS_DOMAIN').value = '';
      QOR_BRIDGE.clickChannel('IDH_CERT_DOM_CHANGE', t.value);
    } else if (t.id === 'TLS_PRIVATE_KEY_PASS_INPUT') {
      QOR_BRIDGE.clickChannel('IDH_CERT_PASS_CHANGE', '');
    }
  });

  // What the administrator types is the pass phrase of the domain shown.
  document.addEventListener('input', function (ev) {
    if (ev.target && ev.target.id === 'TLS_PRIVATE_KEY_PASS_INPUT') byId('IDH_PASS_DOMAIN').value = byId('IDH_DOMAIN').value;
  });

  document.addEventListener('DOMContentLoaded', function () {
    var create = byId('tt25');
    if (create) create.addEventListener('click', function (ev) {
      ev.stopPropagation();
      QOR_BRIDGE.clickChannel('IDH_BTN_CREATECERT', '');
    });
    // Shows the certificate rows (in simple mode they stay hidden until asked).
    var show = byId('IDH_SHOW_CERT_BTN');
    if (show) show.addEventListener('click', function () {
      for (var i = 33; i <= 36; i++) { var el = byId('li_id_cfg_' + i); if (el) el.style.display = ''; }
    });
  });
})();
