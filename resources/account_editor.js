// The account editor page: the account form, its input tests, and the
// functions the editor dialog calls after loading it.
(function () {
  'use strict';
  var EN = {
    js_res_0001: 'Invalid username',
    js_res_0002: 'Invalid password length',
    vm: ['', 'Name includes illegal character(s)', 'Department includes illegal character(s)',
         'Phone Number includes illegal character(s)', 'Invalid Account Name', 'Invalid Password Length', '', '',
         'Due to system limitation, do not use the following chracters: " > < ; = \\',
         'Incorrect format of your alternative email address'],
    string0004: ', unable to save settings',
    string0005: 'Either password too short or too weak',
    string0008: 'continue to save setting?',
    string0009: '[Automatic Carbon Copy Forwarding] contains illegal email address',
    string0014: 'Password <em>(Optional)</em>',
    string0015: ', due to authentication with LDAP only',
    string0016: ', due to authentication with TLS Certificate only',
    string0018: ', due to this account is not meant to log in',
    string0010: '<br>Password: User can log on with correct password. If client presents certificate at the same time, then both password and certificate must be correct for logging on',
    string0011: '<br>Password or TLS certificate: User must provide one or the other to log on. If both are present, then both must be correct for logging on.',
    string0012: '<br>TLS certificate: User can present correct certificate to log on. If user presents password at the same time, then both certificate and password must be correct for logging on',
    string0013: '<br>Password and TLS certificate: User must provide correct password and certificate to log on',
    string0017: 'Not authorized to log in, such as maling gourp cannot log in like a user',
    string0021: 'PS: Please make sure you understand how Remote IMAP WipeOut operates before you set it activated, if so, click on OK',
    string0022: 'This feature requires password logon authentication method',
    string0023: 'Account migrated from AD/LDAP cannot use this feature',
    string0024: 'A non-actual email account, such as a group account, cannot use this feature',
    strength: ['Blank Password', 'Very Weak Password', 'Weak Password', 'Medium Password', 'Strong Password',
               'Very Strong Password']
  };
  var TEXTS = { 'en-us': EN };  // the editor always asks for en-us; other languages fall back to it
  var T = EN;
  var lang = 'en-us';
  var members = '';  // the member list while another account type is shown
  var RADIOS = ['ACCOUNTFROMLDAP', 'ACCOUNTENABLED', 'SMTPENABLED', 'POP3ENABLED', 'IMAPENABLED', 'BACKUPSENTENABLED',
                'BACKUPDELETEDENABLED', 'AUTOEXPUNGEENABLED', 'GROUP', 'IMAPCOMPMODE', 'INTERNALONLYENABLED',
                'BULKMODEENABLED', 'DELAYSENDENABLED', 'AUTOREPLYENABLED', 'IMAP_REMOTE_WIPE_MODE', 'AUTHENTICATEWITH',
                'STRICT_FORWARD_ENABLED', 'INCLUDE_IN_ADDRESSBOOK_ENABLED', 'SMTP_SEND_AS_ENABLED',
                'CARDDAV_ACCESS_RANGE', 'QUOTA_PUNISHMENTS'];

  function byId(id) { return document.getElementById(id); }
  function val(id) { var e = byId(id); return e ? String(e.value) : ''; }
  function setVal(id, v) { var e = byId(id); if (e) e.value = v; }
  function radiosOf(name) { return Array.prototype.slice.call(document.getElementsByName(name)); }
  function click(id, datum) { QOR_DIALOG.clickChannel(id, datum); }

  // ---- verdict -----------------------------------------------------------
  function verdict(ok, field, message) {
    byId('IDH_OKBUTTON_PS').textContent = ok ? '' : 'ERROR';
    ['IDH_OKBUTTON', 'IDH_OKBUTTON2'].forEach(function (id) {
      var b = byId(id);
      b.disabled = !ok;
      b.title = ok ? '' : message + T.string0004;
    });
    if (field) field.style.backgroundColor = ok ? '#FFFFFF' : '#FFABBF';
    return ok;
  }

  function accountNameOk(name) {
    return name !== '' && !/[@'%><:;\/\\|*?="\s]/.test(name) && name.indexOf('..') < 0;
  }
  function testName(message) {
    return verdict(accountNameOk(val('IDH_USERNAME')), byId('IDH_USERNAME'), message || T.vm[4]);
  }
  function plainOk(text) { return !/["><;=\\]/.test(text); }
  function addressOk(a) {
    var parts = String(a).split('@');
    return parts.length === 2 && parts[0] !== '' && parts[1] !== '' && parts[1].indexOf('.') >= 0;
  }

  function strength(p) {
    if (p.length === 0) return T.strength[0];
    if (p.length < 4) return T.strength[1];
    var score = 1;
    if (p.length >= 6) score++;
    if (p.length >= 8) score++;
    if (p.length >= 12) score++;
    if (/[0-9]/.test(p)) score++;
    if (/[a-z]/.test(p) && /[A-Z]/.test(p)) score++;
    if (/.[!,@#$%^&*?_~()\uFFE1]/.test(p)) score++;
    return score > 5 ? T.strength[5] : T.strength[score];
  }

  function ldap() { return val('IDH_ACCOUNTFROMLDAP') === '1'; }
  function auth() { return val('IDH_AUTHENTICATEWITH'); }
  function passwordOptionalReason() {
    if (ldap()) return T.string0015;
    if (auth() === 'CERTIFICATE') return T.string0016;
    if (auth() === 'NOLOGIN') return T.string0018;
    return null;
  }
  function passwordLabel(optional, reason) {
    var l = byId('st23');
    if (optional) QOR_BRIDGE_SAFE(l, T.string0014 + (reason || ''));
    else QOR_BRIDGE_SAFE(l, 'Password <em>(Required)</em>');
  }
  function QOR_BRIDGE_SAFE(el, html) { window.parent.QOR_BRIDGE.setSafeHtml(el, html); }

  function passwordRule(required) {
    var reason = passwordOptionalReason();
    if (!required) {
      passwordLabel(true, reason);
      verdict(true, byId('IDH_PASSWORD'), '');
      return;
    }
    if (reason !== null) { passwordLabel(true, reason); return; }
    passwordLabel(false);
    testPassword();
  }

  function testPassword(message) {
    var field = byId('IDH_PASSWORD');
    if (passwordOptionalReason() !== null) { passwordRule(false); return true; }
    var p = val('IDH_PASSWORD');
    byId('IDH_PASS_STRENGTH').textContent = '(' + strength(p) + ')';
    var m = (message || T.vm[5]) + ' (' + T.string0005 + ')';
    return verdict(p.length >= 4, field, m);
  }

  // ---- radios --------------------------------------------------------------
  function showAuthText(v) {
    var map = { PASSWORD: T.string0010, CERTIFICATE_OR_PASSWORD: T.string0011, CERTIFICATE: T.string0012,
                CERTIFICATE_AND_PASSWORD: T.string0013, NOLOGIN: T.string0017 };
    QOR_BRIDGE_SAFE(byId('st75'), map[v] || '');
  }

  function showMembers(on) {
    var layer = byId('grp_layer');
    if (on) { layer.style.display = ''; if (members !== '') setVal('IDH_MEMBERS', members); }
    else { if (val('IDH_MEMBERS') !== '') members = val('IDH_MEMBERS'); setVal('IDH_MEMBERS', ''); layer.style.display = 'none'; }
  }

  function checkRadio(name, value) {
    radiosOf(name).forEach(function (r) { r.checked = r.value === value; });
  }

  function setRadio(name, value) {
    var v = String(value == null ? '' : value);
    var rs = radiosOf(name);
    if (!rs.length) return;
    var values = rs.map(function (r) { return r.value; });
    if (name === 'CARDDAV_ACCESS_RANGE') { checkRadio(name, values.indexOf(v) >= 0 ? v : 'NONE'); return; }
    if (name === 'GROUP' || name === 'IMAPCOMPMODE' || name === 'QUOTA_PUNISHMENTS') {
      checkRadio(name, values.indexOf(v) >= 0 ? v : values[0]);
      if (name === 'GROUP') byId('grp_layer').style.display = v === 'GROUP_ACCOUNT' ? '' : 'none';
      return;
    }
    if (name === 'AUTHENTICATEWITH') {
      checkRadio(name, v);
      showAuthText(v);
      passwordRule(!(v === 'CERTIFICATE' || v === 'NOLOGIN'));
      return;
    }
    if (v === 'YES' || v === '1') checkRadio(name, values[0]);
    else if (v === 'NO' || v === '0') checkRadio(name, values[1]);
  }

  function UTL_SetAssociateInput(radio) {
    var name = radio.name, v = radio.value, target = 'IDH_' + name;
    if (name === 'GROUP') {
      showMembers(false);
      if (v === 'GROUP_ACCOUNT') {
        setVal('IDH_AUTHENTICATEWITH', 'NOLOGIN');
        showMembers(true);
        setVal(target, v);
        passwordRule(false);
      } else {
        setVal(target, v);
      }
      return;
    }
    if (name === 'ACCOUNTFROMLDAP') { setVal(target, v === 'YES' ? '1' : '0'); passwordRule(v !== 'YES'); return; }
    if (name === 'QUOTA_PUNISHMENTS') { setVal(target, ['N', 'NS', 'NSR'].indexOf(v) >= 0 ? v : ''); return; }
    if (name === 'IMAP_REMOTE_WIPE_MODE') {
      if (v !== 'YES') { setVal(target, '0'); return; }
      var ok = window.confirm(T.string0021);
      if (ok) {
        if (auth() !== 'PASSWORD') { window.alert(T.string0022); ok = false; }
        else if (ldap()) { window.alert(T.string0023); ok = false; }
        else if (val('IDH_GROUP') === 'GROUP_ACCOUNT') { window.alert(T.string0024); ok = false; }
      }
      setVal(target, ok ? '1' : '0');
      if (!ok) checkRadio(name, 'NO');
      return;
    }
    if (name === 'AUTHENTICATEWITH') {
      setVal(target, v);
      showAuthText(v);
      passwordRule(!(v === 'CERTIFICATE' || v === 'NOLOGIN'));
      return;
    }
    setVal(target, v === 'YES' ? '1' : v === 'NO' ? '0' : v);
  }

  // ---- functions the dialog calls -------------------------------------------
  function setLang(id) {
    lang = id;
    T = TEXTS[id] || EN;
  }

  function setRadios() {
    RADIOS.forEach(function (name) { setRadio(name, val('IDH_' + name)); });
    if (val('IDH_USERNAME') === '') testName(T.js_res_0001);
    testPassword();
    expiryHint();
  }

  function setSelect(domains) {
    var current = val('IDH_DOMAIN');
    var sel = document.createElement('select');
    sel.name = 'DOMAIN';
    sel.id = 'IDH_DOMAIN_SELECT';
    var matched = false;
    String(domains || '').split(',').forEach(function (d) {
      d = d.trim();
      if (!d) return;
      var o = new Option(d, d);
      if (d === current) { o.selected = true; matched = true; }
      sel.appendChild(o);
    });
    var all = new Option('All Local Domains', '');
    if (matched) sel.appendChild(all);
    else if (current === '') { all.selected = true; sel.appendChild(all); }
    else { var o = new Option(current, current); o.selected = true; sel.appendChild(o); }
    sel.addEventListener('change', function () { setVal('IDH_DOMAIN', sel.value); });
    byId('IDT_DOMAIN').replaceChildren(sel);
  }

  function setEmailDisplay(text) { byId('formatted_eml').textContent = text; }
  function SetUsageID(id, text) { var e = byId(id); if (e) e.textContent = text; }
  function UTL_SetNoRename() {
    byId('IDH_USERNAME').disabled = true;
    var sel = byId('IDH_DOMAIN_SELECT');
    if (sel) sel.disabled = true;
  }
  function hideQ() { byId('quota_block').style.display = 'none'; }

  function AppendGrp_Email(address) {
    if (!address) return;
    var list = val('IDH_MEMBERS').split(',').map(function (s) { return s.trim(); }).filter(function (s) { return s; });
    if (list.indexOf(address) < 0) list.push(address);
    setVal('IDH_MEMBERS', list.join(','));
  }

  // ---- buttons -------------------------------------------------------------
  function named() { return val('IDH_USERNAME') !== ''; }
  function certAction(word) { if (named()) click('IDH_CERTBUTTON_PS', word); }
  function createCert() { certAction('CREATE'); }
  function deleteCert() { certAction('DELETE'); }
  function sendCert() { certAction('SEND'); }
  function openCert() { certAction('OPEN'); }
  function sendVcf() { if (named()) click('IDH_TOOL_BUTTON_VCF', ''); }
  function importEml() { if (named()) click('IDH_TOOL_BUTTON_EML', ''); }
  function optimizeEml() { if (named()) click('IDH_TOOL_BUTTON_OPT', ''); }
  function sendPwd() {
    var ok = addressOk(val('IDH_PASSWORD_RECOVERY_EMAIL'));
    verdict(ok, byId('IDH_PASSWORD_RECOVERY_EMAIL'), T.vm[9]);
    if (ok) click('IDH_TOOL_BUTTON_PWD', '');
  }

  function preOKcheck() {
    var collected = '';
    ['IDH_CC_TO', 'IDH_CC_TO_OUT'].forEach(function (id) {
      val(id).split(',').forEach(function (entry) {
        if (entry.trim() !== '' && !addressOk(entry.trim())) collected += T.string0009 + ': ' + entry + '\n\n';
      });
    });
    if (!testName(T.js_res_0001)) { window.alert(collected + T.js_res_0001); return; }
    if (!ldap() && auth() !== 'CERTIFICATE' && !testPassword(T.js_res_0002)) {
      window.alert(collected + T.js_res_0002);
      return;
    }
    if (!collected || window.confirm(collected + '\n\n' + T.string0008)) click('IDH_OKBUTTON_PS', '');
  }

  // A random password from the browser's cryptographic source.
  function randomText(alphabet, n) {
    var out = '', buf = new Uint32Array(n);
    window.crypto.getRandomValues(buf);
    for (var i = 0; i < n; i++) out += alphabet.charAt(buf[i] % alphabet.length);
    return out;
  }
  function swapInput(boxId, inputId, value) {
    var old = byId(inputId);
    var input = document.createElement('input');
    input.type = 'text';
    input.id = inputId;
    input.maxLength = 64;
    input.value = value;
    bindField(input);
    if (old) old.replaceWith(input); else byId(boxId).appendChild(input);
    return input;
  }
  function makePass() {
    swapInput('PASS_CONTAINBOX', 'IDH_PASSWORD',
              randomText('0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz', 12));
    testPassword();
  }
  function makePassDav(box, id) { swapInput(box, id, randomText('acfghiklmnoqrstuvwxyz', 6)); }

  // ---- expiry date -----------------------------------------------------------
  var HINT = 'YYYY-MM-DD';
  var lastDate = '';
  function expiryHint() {
    var e = byId('IDH_EXPIRATION');
    if (e.value === '') { e.value = HINT; e.classList.add('hint'); }
  }
  function expiryKey(ev) {
    var e = byId('IDH_EXPIRATION');
    var code = ev.keyCode;
    if (code === 8 || code === 189) { lastDate = e.value; return; }
    if (code < 48 || code > 57) { e.value = lastDate; return; }
    if (e.value.length === 4 || e.value.length === 7) e.value += '-';
    lastDate = e.value;
  }

  // ---- wiring ----------------------------------------------------------------
  function bindField(el) {
    el.addEventListener('focus', function () { el.classList.add('focused'); });
    el.addEventListener('blur', function () { el.classList.remove('focused'); });
    // Each test runs on every key release (and on any other change of the text).
    function test(fn) { el.addEventListener('keyup', fn); el.addEventListener('input', fn); }
    if (el.id === 'IDH_USERNAME') test(function () { testName(); });
    if (el.id === 'IDH_PASSWORD') test(function () { testPassword(); });
    if (el.getAttribute('data-test') === 'plain')
      test(function () { verdict(plainOk(el.value), el, T.vm[Number(el.getAttribute('data-msg'))]); });
  }

  function on(id, fn) {
    var el = byId(id);
    if (el) el.addEventListener('click', function (ev) { ev.preventDefault(); ev.stopPropagation(); fn(); });
  }

  [setLang, setRadios, setSelect, setEmailDisplay, SetUsageID, UTL_SetNoRename, hideQ, AppendGrp_Email].forEach(
    function (f) { QOR_DIALOG.register(f.name, f); });

  // Enter, Escape and F5 never reach the dialog.
  window.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape' || ev.key === 'F5' || (ev.key === 'Enter' && ev.target.tagName !== 'TEXTAREA')) {
      ev.preventDefault();
      ev.stopImmediatePropagation();
    }
  }, true);

  document.addEventListener('DOMContentLoaded', function () {
    // The form is never submitted: the program reads the fields.
    byId('frm0').addEventListener('submit', function (ev) { ev.preventDefault(); });
    document.querySelectorAll('input[type=text], input[type=password], textarea').forEach(bindField);
    document.querySelectorAll('input[type=radio]').forEach(function (r) {
      r.addEventListener('click', function () { UTL_SetAssociateInput(r); });
    });
    var exp = byId('IDH_EXPIRATION');
    exp.addEventListener('focus', function () { if (exp.value === HINT) { exp.value = ''; exp.classList.remove('hint'); } lastDate = exp.value; });
    exp.addEventListener('blur', expiryHint);
    exp.addEventListener('keyup', expiryKey);
    on('IDH_OKBUTTON', preOKcheck);
    on('IDH_OKBUTTON2', preOKcheck);
    on('IDH_CALCELBUTTON_2', function () { click('IDH_CALCELBUTTON', ''); });
    on('IDH_TLS_BUTTON_NEW', createCert);
    on('IDH_TLS_BUTTON_DEL', deleteCert);
    on('IDH_TLS_BUTTON_SND', sendCert);
    on('IDH_TLS_BUTTON_OPN', openCert);
    on('SEND_VCF_BUTTON', sendVcf);
    on('IMPORT_EML_BUTTON', importEml);
    on('OPTIMIZE_BUTTON', optimizeEml);
    on('SEND_PWD_BUTTON', sendPwd);
    on('PICK_MEMBER_BUTTON', function () { click('IDH_FUNCTION_PICK_CCUSER', ''); });
    on('PASS_GEN', makePass);
    on('CROPASS_GEN', function () { makePassDav('CROPASS_CONTAINBOX', 'IDH_CROPASSWORD'); });
    on('CRWPASS_GEN', function () { makePassDav('CRWPASS_CONTAINBOX', 'IDH_CRWPASSWORD'); });
  });
})();
