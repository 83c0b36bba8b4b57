// The console's main page: tab switching, the shared page functions the
// program calls, and the page's keys.
(function () {
  'use strict';

  var lang = 'en-us';
  var browserMajor = 0;
  var TABS = ['page_id_01', 'page_id_02', 'page_id_03', 'page_id_04', 'page_id_05', 'page_id_06', 'page_id_07'];

  // Texts of the page, by language. Every language the page knows falls back
  // to the English table.
  var RES = {
    'en-us': {
      tv: { tv1: 'Mail services', tv2: 'Mail server service', tv3: 'SMTP', tv4: 'POP3', tv5: 'IMAP', tv6: 'Antivirus',
            tv7: 'Last heartbeat', tv8: 'Network and DNS', tv9: 'Host', tv10: 'Settings', tv11: 'Accounts',
            tv12: 'Server activity', tv13: 'Mail activity', tv14: 'Filter rules', tv15: 'Lists', tv16: 'Version' },
      querying: 'querying...',
      yes: 'YES', no: 'NO'
    }
  };
  var LANGS = ['en-us', 'fr-fr', 'es-es', 'zh-tw', 'zh-cn', 'ja-jp'];
  function res() { return RES[lang] || RES['en-us']; }

  function byId(id) { return document.getElementById(id); }

  function setLang(id) { lang = LANGS.indexOf(id) >= 0 ? id : 'en-us'; }

  function APP_bodyInit(languageId, major) {
    setLang(languageId);
    browserMajor = Number(major) || 0;
    var r = res();
    Object.keys(r.tv).forEach(function (k) { var el = byId(k); if (el) el.textContent = r.tv[k]; });
    ['IDH_SRVC_RUNNING', 'IDH_SMTP_RUNNING', 'IDH_POP3_RUNNING', 'IDH_IMAP_RUNNING'].forEach(function (id) {
      var el = byId(id);
      if (el && !el.textContent) el.textContent = r.querying;
    });
    document.querySelectorAll('[data-yesno]').forEach(function (el) {
      APP_set_YESNO(el.getAttribute('data-yesno'), el.textContent.trim());
    });
    var modeButtons = [byId('IDH_MODE_SIMPLE_BTN'), byId('IDH_MODE_ADVANCED_BTN')];
    modeButtons.forEach(function (b) { if (b) b.disabled = browserMajor < 8; });
  }

  function tabPrefix() {
    if (lang === 'en-us') return 'e';
    if (lang === 'zh-cn') return 'c';
    if (lang === 'ja-jp') return 'j';
    return 'e';
  }

  function APP_switchTab(tab) {
    if (TABS.indexOf(tab) < 0) return;
    TABS.forEach(function (t) {
      var page = byId(t), button = byId(t + 's');
      if (page) page.style.display = t === tab ? 'block' : 'none';
      if (button) button.className = t === tab ? tabPrefix() + 'selected' : '';
    });
    var view = byId('email_display_box');
    if (view && tab !== 'page_id_04') view.style.display = 'none';
    if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
    window.scrollTo(0, 0);
    if (tab === 'page_id_04' && window.jQuery && jQuery.fn.nanoScroller) jQuery('.nano').nanoScroller();
  }

  function shown(key) { var el = byId('IDH_' + key); return el ? el.textContent.trim() : ''; }

  // A row marked data-show-when="KEY=A|B" is shown while setting KEY holds A
  // or B; rows of the advanced mode stay hidden in simple mode.
  function APP_auto_hide_options() {
    if (browserMajor < 8) return;
    var simple = shown('CFG_MODE') !== 'ADVANCED';
    document.querySelectorAll('[data-show-when]').forEach(function (el) {
      var m = /^([A-Z0-9_]+)=(.*)$/.exec(el.getAttribute('data-show-when'));
      if (!m) return;
      var on = m[2].split('|').indexOf(shown(m[1]).toUpperCase()) >= 0;
      if (simple && /^li_id_(cfg|sp)_/.test(el.id)) on = false;
      el.style.display = on ? '' : 'none';
    });
  }

  function APP_set_simple_mode(mode) {
    var simple = byId('IDH_MODE_SIMPLE_BTN'), advanced = byId('IDH_MODE_ADVANCED_BTN');
    if (browserMajor < 8) {
      if (simple) simple.disabled = true;
      if (advanced) advanced.disabled = true;
      return;
    }
    var adv = mode === 'advanced';
    document.querySelectorAll('[id^="li_id_cfg_"], [id^="li_id_sp_"]').forEach(function (el) {
      if (el.id === 'li_id_cfg_53') return;
      el.style.display = adv ? '' : 'none';
    });
    var m = byId('IDH_CFG_MODE');
    if (m) m.textContent = adv ? 'ADVANCED' : 'SIMPLE';
    if (adv) APP_auto_hide_options();
    if (simple) simple.disabled = !adv;
    if (advanced) advanced.disabled = adv;
    APP_triggerConfChange();
  }

  function APP_set_YESNO(key, value) {
    var el = byId('IDH_' + key);
    if (!el) return;
    el.style.display = 'none';
    var on = value === 'YES' || value === 'yes';
    var toggle = byId('IDH_' + key + '_TOGGLE');
    if (!toggle) {
      toggle = document.createElement('span');
      toggle.id = 'IDH_' + key + '_TOGGLE';
      toggle.className = 'yesno';
      el.parentNode.insertBefore(toggle, el.nextSibling);
    }
    toggle.textContent = on ? res().yes : res().no;
    toggle.setAttribute('data-on', on ? '1' : '0');
  }

  function CFG_set_select(domains) {
    var holder = byId('IDT_DOMAIN');
    if (!holder) return;
    var sel = document.createElement('select');
    sel.id = 'IDH_DOMAIN_SELECTOR';
    String(domains).split(',').forEach(function (d) {
      d = d.trim();
      if (!d) return;
      var o = document.createElement('option');
      o.value = d;
      o.textContent = d;
      sel.appendChild(o);
    });
    // A rebuilt list keeps the domain the section shows while it is still
    // listed: the refill that follows may come as a separate event, and a
    // change made in between must stay with that domain.
    var input = byId('IDH_DOMAIN');
    var keep = input && Array.prototype.some.call(sel.options, function (o) { return o.value === input.value; });
    if (keep) sel.value = input.value;
    holder.replaceChildren(sel);
    if (input && !keep && sel.options.length) input.value = sel.options[0].value;
  }

  // The settings tab's texts travel with the click (settings.js).
  function APP_triggerConfChange() {
    QOR_BRIDGE.clickChannel('IDH_CONFIG_CHANGE_NOTIFY', window.CFG_page_values ? JSON.stringify(window.CFG_page_values()) : '');
  }
  function UTL_set_error_color(id) { var el = byId(id); if (el) el.style.backgroundColor = '#FF3333'; }
  function UTL_set_normal_color(id) { var el = byId(id); if (el) el.style.backgroundColor = '#FFFFFF'; }
  function enable(id, on) { var el = byId(id); if (el) el.disabled = Number(on) !== 1; }
  function APP_set_csr_button(on) { enable('IDH_SHOW_CSR_BTN', on); }
  function APP_set_chn_button(on) { enable('IDH_CERT_B4', on); }
  function APP_showhide_certs(on) {
    for (var i = 33; i <= 36; i++) { var el = byId('li_id_cfg_' + i); if (el) el.style.display = Number(on) === 1 ? '' : 'none'; }
    enable('IDH_SHOW_CERT_BTN', Number(on) === 1 ? 0 : 1);
  }
  function RizEzuvSetupButtons(state) {
    var start = byId('IDH_RIZEZUV_SVC_START'), stop = byId('IDH_RIZEZUV_SVC_STOP');
    [start, stop].forEach(function (b) { if (b) b.disabled = false; });
    if ((state === 'started' || state === 'disabled') && start) start.disabled = true;
    if ((state === 'stopped' || state === 'disabled') && stop) stop.disabled = true;
  }

  // One line at the top of an activity list; the text is a status record's
  // markup (or a text the program escaped), shown with its formatting only.
  var MAX_ACTIVITY_LINES = 1000;
  function MON_newLiListItem(html, level, listId) {
    var list = byId(listId);
    if (!list) return;
    var li = document.createElement('li');
    var n = parseInt(level, 10);
    li.className = 'level' + (isFinite(n) ? n : 0);
    QOR_BRIDGE.setRecordHtml(li, html, '');
    list.insertBefore(li, list.firstChild);
    while (list.children.length > MAX_ACTIVITY_LINES) list.removeChild(list.lastChild);
  }

  [APP_bodyInit, APP_switchTab, APP_auto_hide_options, APP_set_simple_mode, APP_set_YESNO, CFG_set_select,
   APP_triggerConfChange, UTL_set_error_color, UTL_set_normal_color, APP_set_csr_button, APP_set_chn_button,
   APP_showhide_certs, RizEzuvSetupButtons, MON_newLiListItem, setLang].forEach(function (f) {
    QOR_BRIDGE.register(f.name, f);
  });
  window.APP_switchTab = APP_switchTab;
  window.APP_triggerConfChange = APP_triggerConfChange;
  window.APP_auto_hide_options = APP_auto_hide_options;

  document.addEventListener('DOMContentLoaded', function () {
    setLang('en-us');
    TABS.forEach(function (t) {
      var b = byId(t + 's');
      if (b) b.addEventListener('click', function (ev) { ev.stopPropagation(); APP_switchTab(t); });
    });
    var simple = byId('IDH_MODE_SIMPLE_BTN'), advanced = byId('IDH_MODE_ADVANCED_BTN');
    if (simple) simple.addEventListener('click', function (ev) { ev.stopPropagation(); APP_set_simple_mode('simple'); });
    if (advanced) advanced.addEventListener('click', function (ev) { ev.stopPropagation(); APP_set_simple_mode('advanced'); });
    QOR_BRIDGE.delegateClicks(document, 0, APP_switchTab);
    APP_switchTab('page_id_01');
  });

  // No right-button menu; F5 never reloads; Enter moves on like Tab; Esc asks
  // whether to quit.
  document.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'F5' || ((ev.ctrlKey || ev.metaKey) && (ev.key === 'r' || ev.key === 'R'))) {
      ev.preventDefault();
      return;
    }
    if (ev.key === 'Escape') {
      ev.preventDefault();
      if (!QOR_BRIDGE.topModal()) QOR_BRIDGE.postClick(0, 'ButtonQuitGUI', '');
      return;
    }
    if (ev.key === 'Enter' && ev.target && /^(INPUT|SELECT)$/.test(ev.target.tagName)) {
      ev.preventDefault();
      var f = Array.prototype.filter.call(document.querySelectorAll('input, select, textarea, button, [tabindex]'),
        function (el) { return !el.disabled && el.offsetParent !== null; });
      var i = f.indexOf(ev.target);
      if (i >= 0 && f[i + 1]) f[i + 1].focus();
    }
  });
})();
