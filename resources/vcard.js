// The vCard editor's page: labels, the restricted-domain select and the
// character check while typing. The program checks every value again.
(function () {
  'use strict';
  var LIMIT = 'Due to system limitation, do not use the following chracters: "><;=\\';
  var TEXTS = {
    'en-us': {
      domain: 'Restricted access for', email: 'EMail Addr.', title: 'Title', fullname: 'First and Last Name',
      comp: 'Company', dept: 'Department', tel: 'Company No.', cellphone: 'Mobile No.', fax: 'FAX No.',
      adr: 'Address', www: 'Web site', note: 'Note', all: 'All Local Domains', ok: 'OK', cancel: 'Cancel',
      name: 'Name includes illegal character(s)', department: 'Department includes illegal character(s)',
      phone: 'Phone Number includes illegal character(s)', limit: LIMIT, unable: ', unable to save settings'
    }
  };
  var texts = TEXTS['en-us'];
  var MESSAGE = { IDH_FULLNAME: 'name', IDH_COMP: 'department', IDH_DEPT: 'department', IDH_TEL: 'phone',
                  IDH_CELLPHONE: 'phone', IDH_FAX: 'phone', IDH_EMAIL: 'limit', IDH_TITLE: 'limit', IDH_ADR: 'limit',
                  IDH_WWW: 'limit', IDH_NOTE: 'limit' };
  var BAD = /["><;=\\]/;
  function byId(id) { return document.getElementById(id); }

  function setLang(id) {
    texts = TEXTS[id] || TEXTS['en-us'];
    ['domain', 'email', 'title', 'fullname', 'comp', 'dept', 'tel', 'cellphone', 'fax', 'adr', 'www', 'note']
      .forEach(function (k) { byId('vt_' + k).textContent = texts[k]; });
    byId('IDH_OKBUTTON').textContent = texts.ok;
    byId('IDH_CALCELBUTTON').textContent = texts.cancel;
  }

  function option(sel, value, text, selected) {
    var o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    o.selected = !!selected;
    sel.appendChild(o);
  }

  // The restricted-domain select from the served-domain list and the current
  // value of IDH_DOMAIN.
  function setSelect(list) {
    var current = byId('IDH_DOMAIN').value;
    var sel = document.createElement('select');
    sel.id = 'IDH_DOMAIN_SELECT';
    var listed = false;
    String(list || '').split(',').forEach(function (d) {
      d = d.trim();
      if (!d) return;
      if (d === current) listed = true;
      option(sel, d, d, d === current);
    });
    if (!listed) {
      if (current) option(sel, current, current, true);
      else option(sel, '', texts.all, true);
    } else {
      option(sel, '', texts.all, false);
    }
    sel.addEventListener('change', function () { byId('IDH_DOMAIN').value = sel.value; });
    byId('IDT_DOMAIN').replaceChildren(sel);
    byId('IDH_DOMAIN').value = sel.value;
  }

  function check(field) {
    var bad = BAD.test(field.value);
    field.classList.toggle('bad', bad);
    field.title = bad ? texts[MESSAGE[field.id]] + texts.unable : '';
    var any = Object.keys(MESSAGE).some(function (id) { return byId(id).classList.contains('bad'); });
    var ok = byId('IDH_OKBUTTON');
    ok.disabled = any;
    ok.title = any ? field.title || texts.limit + texts.unable : '';
  }

  function preOKcheck() {
    var any = Object.keys(MESSAGE).some(function (id) { check(byId(id)); return BAD.test(byId(id).value); });
    if (!any) QOR_DIALOG.clickChannel('IDH_OKBUTTON_PS', '');
  }

  document.addEventListener('keyup', function (ev) {
    if (ev.target && MESSAGE[ev.target.id]) check(ev.target);
  });
  document.addEventListener('DOMContentLoaded', function () {
    byId('IDH_OKBUTTON').addEventListener('click', function (ev) { ev.stopPropagation(); preOKcheck(); });
  });

  [setLang, setSelect, preOKcheck].forEach(function (f) { QOR_DIALOG.register(f.name, f); });
})();
