// The console's settings page script: the rows of the configuration tab,
// editing in place (switches, choices, text and number fields, the two
// masked passwords) and the values a write sends. A setting K is shown by
// the element "IDH_" + K as text ("-" for empty); a write sends those texts
// as a JSON object, never markup.
(function () {
  'use strict';

  // Row kinds: s switch, c choice, t text or number, p password input.
  // adv: shown in advanced mode only; when: shown while another setting
  // holds one of the values; pick: the server-path picker button.
  var SECTIONS = [
    ['IDH_CFG_SECTION_1', [
      ['SMTP_PRIMARY_DOMAIN', 't', 'Primary mail domain'],
      ['SMTP_SUB_DOMAIN', 't', 'Further mail domains'],
      ['SMTP_BACKUPMX_FOR_DOMAIN', 't', 'Backup MX for domains', { adv: 1 }],
      ['CONN_IDLE_TIMEOUT', 't', 'Idle connection time-out (s)', { adv: 1 }]]],
    ['IDH_CFG_SECTION_2', [
      ['SMTP_ENABLED', 's', 'SMTP service'],
      ['SMTP_ALLOW_LOGIN_WO_TLS', 's', 'Login without TLS', { adv: 1 }],
      ['SMTP_TLS_ENABLED', 's', 'STARTTLS', { adv: 1 }],
      ['SMTP_PORT', 't', 'SMTP port'],
      ['SMTP_SSL_ENABLED', 's', 'SMTP over SSL', { adv: 1 }],
      ['SMTP_SSL_BIND_IPADR', 't', 'SMTP SSL bind address', { adv: 1, when: 'SMTP_SSL_ENABLED=YES' }],
      ['SMTP_SSLPORT', 't', 'SMTP SSL port', { adv: 1, when: 'SMTP_SSL_ENABLED=YES' }],
      ['SMTP_EHLO_NAME', 't', 'EHLO name', { adv: 1 }],
      ['SMTP_OUTBOUND_BIND_IP', 't', 'Outbound bind address', { adv: 1 }],
      ['SMTP_POSTMASTER', 't', 'Postmaster address', { adv: 1 }],
      ['SMTP_MAX_CONNECTIONS', 't', 'Most SMTP connections', { adv: 1 }],
      ['SMTP_MAXRECIPIENTS', 't', 'Most recipients per mail', { adv: 1 }],
      ['SMTP_MAXMAILSIZE', 't', 'Largest mail (MB)', { adv: 1 }],
      ['SMTP_ARCHIVE_ENABLED', 's', 'Archive every mail', { adv: 1 }],
      ['SMTP_ARCHIVE_DIR_STRUCTURE', 'c', 'Archive folders by', { adv: 1, choices: 'DATE,DOMAIN' }],
      ['SMTP_ARCHIVE_KEEP_SPAM_ENABLED', 's', 'Archive spam too', { adv: 1 }],
      ['SMTP_UTF8_ENABLED', 's', 'SMTPUTF8', { adv: 1 }],
      ['SMTP_EXTRELAY_ENABLED', 'c', 'Send through a relay', { adv: 1, choices: 'NO,YES,ALWAYS' }],
      ['SMTP_EXTRELAY_HOST', 't', 'Relay host', { adv: 1, when: 'SMTP_EXTRELAY_ENABLED=YES|ALWAYS' }],
      ['SMTP_EXTRELAY_PORT', 't', 'Relay port', { adv: 1, when: 'SMTP_EXTRELAY_ENABLED=YES|ALWAYS' }],
      ['SMTP_EXTRELAY_USER', 't', 'Relay user', { adv: 1, when: 'SMTP_EXTRELAY_ENABLED=YES|ALWAYS' }],
      ['SMTP_EXTRELAY_PASS_INPUT', 'p', 'Relay password', { adv: 1, when: 'SMTP_EXTRELAY_ENABLED=YES|ALWAYS' }],
      ['POP3_BEFORE_SMTP_ENABLED', 'c', 'POP3 before SMTP', { adv: 1, choices: 'NO,YES(Lan Only),YES' }]]],
    ['IDH_CFG_SECTION_3', [
      ['IMAP_ENABLED', 's', 'IMAP service'],
      ['IMAP_PORT', 't', 'IMAP port'],
      ['IMAP_ALLOW_LOGIN_WO_TLS', 's', 'Login without TLS', { adv: 1 }],
      ['IMAP_SSL_ENABLED', 's', 'IMAP over SSL', { adv: 1 }],
      ['IMAP_SSLPORT', 't', 'IMAP SSL port', { adv: 1, when: 'IMAP_SSL_ENABLED=YES' }],
      ['IMAP_MAX_CONNECTIONS', 't', 'Most IMAP connections', { adv: 1 }],
      ['IMAP_CONNECTION_TIMEOUT', 't', 'IMAP time-out (s)', { adv: 1 }],
      ['IMAP_UTF8_ENABLED', 's', 'UTF8=ACCEPT', { adv: 1 }]]],
    ['IDH_CFG_SECTION_4', [
      ['POP3_ENABLED', 's', 'POP3 service'],
      ['POP3_PORT', 't', 'POP3 port'],
      ['POP3_ALLOW_LOGIN_WO_TLS', 's', 'Login without TLS', { adv: 1 }],
      ['POP3_SSL_ENABLED', 's', 'POP3 over SSL', { adv: 1 }],
      ['POP3_SSLPORT', 't', 'POP3 SSL port', { adv: 1, when: 'POP3_SSL_ENABLED=YES' }],
      ['POP3_MAX_CONNECTIONS', 't', 'Most POP3 connections', { adv: 1 }],
      ['POP3_CONNECTION_TIMEOUT', 't', 'POP3 time-out (s)', { adv: 1 }]]],
    ['IDH_CFG_SECTION_5', [
      ['LDAP_INTEGRATION_ENABLED', 's', 'Directory accounts', { adv: 1 }],
      ['LDAP_INTEGRATION_TYPE', 'c', 'Directory type', { adv: 1, choices: 'WINDOWS,LINUX', when: 'LDAP_INTEGRATION_ENABLED=YES' }],
      ['LDAP_INTEGRATION_HOST', 't', 'Directory host', { adv: 1, when: 'LDAP_INTEGRATION_ENABLED=YES' }],
      ['LDAP_INTEGRATION_PORT', 't', 'Directory port', { adv: 1, when: 'LDAP_INTEGRATION_ENABLED=YES' }],
      ['LDAP_INTEGRATION_USER', 't', 'Directory user', { adv: 1, when: 'LDAP_INTEGRATION_ENABLED=YES' }],
      ['LDAP_PASS_INPUT', 'p', 'Directory password', { adv: 1, when: 'LDAP_INTEGRATION_ENABLED=YES' }],
      ['LDAP_INTEGRATION_DC', 't', 'Directory base (DC)', { adv: 1, when: 'LDAP_INTEGRATION_ENABLED=YES' }],
      ['LDAP_INTEGRATION_ACCT_REMOVAL_OPTION', 'c', 'Removed directory accounts',
        { adv: 1, choices: 'DISABLE,DELETE', when: 'LDAP_INTEGRATION_ENABLED=YES' }],
      ['LDAP_INTEGRATION_POLLING_INTERVAL', 't', 'Directory poll (minutes)', { adv: 1, when: 'LDAP_INTEGRATION_ENABLED=YES' }]]],
    ['IDH_CFG_SECTION_7', [
      ['SPAMHAUS_ZEN_ENABLED', 's', 'Blocklist look-ups', { adv: 1 }],
      ['SPAM_TAGLINE', 'c', 'Spam mark in the subject', { adv: 1, choices: 'NO,LEFT,RIGHT' }],
      ['SPAMHAUS_ZEN_CHK_SBL', 's', 'SBL', { sp: 1, when: 'SPAMHAUS_ZEN_ENABLED=YES' }],
      ['SPAMHAUS_ZEN_CHK_XBL', 's', 'XBL', { sp: 1, when: 'SPAMHAUS_ZEN_ENABLED=YES' }],
      ['SPAMHAUS_ZEN_CHK_PBL', 's', 'PBL', { sp: 1, when: 'SPAMHAUS_ZEN_ENABLED=YES' }],
      ['SPAMHAUS_ZEN_CHK_CSS', 's', 'CSS', { sp: 1, when: 'SPAMHAUS_ZEN_ENABLED=YES' }],
      ['SPAMHAUS_ACCEPT_SPAM', 's', 'Accept listed mail as spam', { sp: 1, when: 'SPAMHAUS_ZEN_ENABLED=YES' }],
      ['SPF_ENABLED', 's', 'SPF check', { adv: 1 }],
      ['SECURITY_LPC_BAN_ENABLED', 's', 'Ban repeated failed logins', { adv: 1 }],
      ['SPAM_EHLO_TEST_ENABLED', 's', 'EHLO name test', { adv: 1 }],
      ['SPAM_GREY_LISTING_ENABLED', 's', 'Grey listing', { adv: 1 }]]],
    ['IDH_CFG_SECTION_8', [
      ['ANTIVIRUS_ENABLED', 'c', 'Antivirus scanner', { choices: 'NO,NOD32,AVAST' }],
      ['ANTIVIRUS_AVAST_CMDLINE', 't', 'AVAST program', { av: 1, when: 'ANTIVIRUS_ENABLED=AVAST', pick: 'IDH_AV_B1' }],
      ['ANTIVIRUS_AVAST_PARAMETER', 't', 'AVAST parameters', { av: 1, when: 'ANTIVIRUS_ENABLED=AVAST' }],
      ['ANTIVIRUS_NOD32_CMDLINE', 't', 'NOD32 program', { av: 1, when: 'ANTIVIRUS_ENABLED=NOD32', pick: 'IDH_AV_B2' }],
      ['ANTIVIRUS_NOD32_PARAMETER', 't', 'NOD32 parameters', { av: 1, when: 'ANTIVIRUS_ENABLED=NOD32' }]]],
    ['IDH_CFG_SECTION_9', [
      ['RIZEZUV_INTEGRATION_ENABLED', 's', 'Collaboration add-on', { adv: 1 }],
      ['RIZEZUV_BASE_PATH', 't', 'Add-on folder', { adv: 1 }],
      ['RIZEZUV_TIMEZONE', 't', 'Add-on time zone', { adv: 1 }],
      ['RIZEZUV_DAV_PORT', 't', 'DAV port', { adv: 1 }],
      ['RIZEZUV_CALDAVS_PORT', 't', 'CalDAVS port', { adv: 1 }],
      ['RIZEZUV_CARDDAVS_PORT', 't', 'CardDAVS port', { adv: 1 }]]],
    ['IDH_CFG_SECTION_10', [
      ['CONN_PROTOCOL_MONITOR_ENABLED', 's', 'Watch the service ports', { adv: 1 }],
      ['CONN_RESTART_SERVICE_AFTER', 't', 'Restart the service after', { adv: 1 }]]]
  ];

  // The checks of number fields; other fields are taken as typed.
  var RANGES = {
    CONN_IDLE_TIMEOUT: [120, 1800], SMTP_MAXRECIPIENTS: [100, 10000], SMTP_MAXMAILSIZE: [10, 4096],
    POP3_CONNECTION_TIMEOUT: [15, 1800], IMAP_CONNECTION_TIMEOUT: [1800, 7200],
    SMTP_PORT: [1, 65535], POP3_PORT: [1, 65535], POP3_SSLPORT: [1, 65535], IMAP_PORT: [1, 65535],
    IMAP_SSLPORT: [1, 65535], SMTP_MAX_CONNECTIONS: [20, 5000], POP3_MAX_CONNECTIONS: [20, 5000],
    IMAP_MAX_CONNECTIONS: [20, 5000]
  };
  // Relay hosts whose port is known when none is given.
  var RELAY_PORTS = { 'smtp.gmail.com': '587', 'smtp-relay.gmail.com': '25' };

  function byId(id) { return document.getElementById(id); }
  function shownValue(el) { var t = el.textContent.trim(); return t === '-' ? '' : t; }
  function call(name) {
    var f = window[name];
    if (typeof f === 'function') f.apply(null, Array.prototype.slice.call(arguments, 1));
  }
  function requestWrite() { call('APP_triggerConfChange'); }

  function hintOf(key) {
    var r = RANGES[key];
    if (r) return 'A number from ' + r[0] + ' to ' + r[1] + '.';
    return 'Leave the field to save it; an empty field saves an empty value.';
  }

  function valueOk(key, value) {
    var r = RANGES[key];
    if (!r) return true;
    if (!/^[0-9]{1,9}$/.test(value)) return false;
    var n = Number(value);
    return n >= r[0] && n <= r[1];
  }

  var cfgRow = 0, spRow = 0, avRow = 0;
  function rowId(opt) {
    if (opt.sp) return 'li_id_sp_' + (++spRow);
    if (opt.av) return 'li_id_av_' + (++avRow);
    if (!opt.adv) return '';
    ++cfgRow;
    if (cfgRow >= 33 && cfgRow <= 36) cfgRow = 37;  // the TLS section's certificate rows
    if (cfgRow === 53) cfgRow = 54;
    return 'li_id_cfg_' + cfgRow;
  }

  function buildRow(def) {
    var key = def[0], kind = def[1], opt = def[3] || {};
    var li = document.createElement('li');
    var id = rowId(opt);
    if (id) li.id = id;
    if (opt.when) li.setAttribute('data-show-when', opt.when);
    var cap = document.createElement('span');
    cap.className = 'caption';
    cap.textContent = def[2];
    li.appendChild(cap);
    if (kind === 'p') {
      var pw = document.createElement('input');
      pw.type = 'password';
      pw.id = key;
      pw.autocomplete = 'new-password';
      pw.className = 'cfgpass';
      li.appendChild(pw);
      return li;
    }
    var v = document.createElement('span');
    v.id = 'IDH_' + key;
    v.className = 'cfgval' + (kind === 's' ? '' : ' cfgedit');
    v.setAttribute('data-kind', kind);
    if (opt.choices) v.setAttribute('data-choices', opt.choices);
    v.textContent = '-';
    li.appendChild(v);
    if (opt.pick) {
      var b = document.createElement('button');
      b.type = 'button';
      b.id = opt.pick;
      b.className = 'cfgpick';
      b.textContent = 'Choose...';
      li.appendChild(b);
    }
    return li;
  }

  // ---- editing ---------------------------------------------------------------
  var editing = null;  // the field being edited: {key, el, input, hint}

  function endEdit(keep) {
    if (!editing) return;
    var e = editing;
    editing = null;
    var before = shownValue(e.el);
    var typed = e.input.value.trim();
    e.input.remove();
    e.hint.remove();
    e.el.style.display = '';
    if (!keep || !valueOk(e.key, typed)) return;  // the old value stays
    e.el.textContent = typed === '' ? '-' : typed;
    if (typed === before) return;
    requestWrite();
    if (e.key === 'SMTP_EXTRELAY_HOST' && RELAY_PORTS[typed.toLowerCase()]) {
      var port = byId('IDH_SMTP_EXTRELAY_PORT');
      if (port && shownValue(port) === '') port.textContent = RELAY_PORTS[typed.toLowerCase()];
    }
  }

  function beginEdit(el) {
    var key = el.id.substring(4);
    endEdit(true);
    var input = document.createElement('input');
    input.type = 'text';
    input.id = 'IDH_' + key + '_INPUT';
    input.value = shownValue(el);
    var hint = document.createElement('span');
    hint.className = 'cfghint';
    hint.textContent = hintOf(key);
    el.style.display = 'none';
    el.parentNode.insertBefore(input, el.nextSibling);
    input.parentNode.insertBefore(hint, input.nextSibling);
    editing = { key: key, el: el, input: input, hint: hint };
    input.addEventListener('blur', function () { if (editing && editing.input === input) endEdit(true); });
    input.focus();
  }

  function closeChoices() {
    document.querySelectorAll('#page_id_02 .cfgchoices').forEach(function (c) {
      var el = byId(c.getAttribute('data-for'));
      if (el) el.style.display = '';
      c.remove();
    });
  }

  function openChoices(el) {
    closeChoices();
    var key = el.id.substring(4), current = shownValue(el);
    var box = document.createElement('span');
    box.className = 'cfgchoices';
    box.setAttribute('data-for', el.id);
    el.getAttribute('data-choices').split(',').forEach(function (choice) {
      var label = document.createElement('label');
      var r = document.createElement('input');
      r.type = 'radio';
      r.name = 'IDH_' + key + '_CHOICE';
      r.value = choice;
      r.checked = choice === current;
      r.addEventListener('change', function () {
        el.textContent = choice;
        closeChoices();
        call('APP_auto_hide_options');
        if (choice !== current) requestWrite();
      });
      label.appendChild(r);
      label.appendChild(document.createTextNode(choice));
      box.appendChild(label);
    });
    el.style.display = 'none';
    el.parentNode.insertBefore(box, el.nextSibling);
  }

  function flipSwitch(toggle) {
    var key = toggle.id.replace(/^IDH_/, '').replace(/_TOGGLE$/, '');
    var el = byId('IDH_' + key);
    if (!el) return;
    var value = shownValue(el) === 'YES' ? 'NO' : 'YES';
    el.textContent = value;
    toggle.textContent = value;
    toggle.setAttribute('data-on', value === 'YES' ? '1' : '0');
    call('APP_auto_hide_options');
    requestWrite();
  }

  // The texts of every setting the tab shows, for a write.
  function CFG_page_values() {
    var values = {};
    document.querySelectorAll('#page_id_02 .cfgval[id^="IDH_"]').forEach(function (el) {
      values[el.id.substring(4)] = el.textContent;
    });
    return values;
  }
  window.CFG_page_values = CFG_page_values;

  document.addEventListener('DOMContentLoaded', function () {
    SECTIONS.forEach(function (s) {
      var ul = byId(s[0]);
      if (!ul) return;
      s[1].forEach(function (def) { ul.appendChild(buildRow(def)); });
    });
    var tab = byId('page_id_02');
    if (!tab) return;
    tab.addEventListener('click', function (ev) {
      var t = ev.target;
      if (!t || t.nodeType !== 1) return;
      if (t.classList.contains('yesno')) { flipSwitch(t); return; }
      if (t.classList.contains('cfgedit')) {
        if (t.getAttribute('data-kind') === 'c') openChoices(t); else beginEdit(t);
      }
    });
    // A changed password is written when its field is left.
    tab.addEventListener('change', function (ev) {
      if (ev.target && ev.target.classList.contains('cfgpass')) requestWrite();
    });
  });
})();
