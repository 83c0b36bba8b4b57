// The console's monitor page script: the activity lists (filters, clear,
// save, the shared item count), the monitor overlay and its views' rows.
// Rows arrive as arrays of plain texts and are built here with textContent:
// nothing of a row is ever parsed as markup.
'use strict';
(function () {
  function byId(id) { return document.getElementById(id); }

  function span(cls, text, title) {
    var s = document.createElement('span');
    if (cls) s.className = cls;
    if (text != null) s.textContent = String(text);
    if (title != null && title !== '') s.title = String(title);
    return s;
  }

  // ---- activity lists -----------------------------------------------------
  var MAX_ITEMS = 600;      // shared by both lists
  var itemCount = 0;
  var filterMode = {};      // list id -> 'all' | 'timee' | 'timew' | 'timei'

  function two(n) { return (n < 10 ? '0' : '') + n; }
  function levelClass(level) {
    var n = parseInt(level, 10);
    return n === 1 ? 'timee' : n === 2 ? 'timew' : 'timei';
  }

  // A status record's time stamp ("2026-12-16/06:59:03", the service's
  // local time) as a date; null when there is none.
  function stampDate(stamp) {
    var m = /^(\d{4})-(\d{1,2})-(\d{1,2})\/(\d{1,2}):(\d{2}):(\d{2})$/.exec(String(stamp == null ? '' : stamp));
    if (!m) return null;
    var d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
    return isNaN(d.getTime()) ? null : d;
  }

  // `stamp`: when the line was made (a service line's record time); lines
  // without one show the time they arrive.
  function MON_newLiListItem(html, level, listId, stamp) {
    var list = byId(listId);
    if (!list) return;
    var now = stampDate(stamp) || new Date();
    var li = document.createElement('li');
    var mark = span(levelClass(level), '');
    var time = span('mon-time', (now.getMonth() + 1) + '/' + now.getDate() + ' ' + two(now.getHours()) + ':' +
                    two(now.getMinutes()),
                    now.getFullYear() + '-' + two(now.getMonth() + 1) + '-' + two(now.getDate()) + ' ' +
                    two(now.getHours()) + ':' + two(now.getMinutes()) + ':' + two(now.getSeconds()));
    var text = span('mon-text');
    QOR_BRIDGE.setRecordHtml(text, html, '');
    li.appendChild(mark);
    li.appendChild(time);
    li.appendChild(text);
    li.className = 'level' + (parseInt(level, 10) || 0);
    var mode = filterMode[listId] || 'all';
    if (mode !== 'all' && mode !== mark.className) li.style.display = 'none';
    list.insertBefore(li, list.firstChild);
    if (++itemCount > MAX_ITEMS) {
      if (list.lastChild) list.removeChild(list.lastChild);
      itemCount--;
    }
  }

  function MON_emptyList(listId) {
    var list = byId(listId);
    if (list) list.replaceChildren();
    itemCount = 0;
  }

  function MON_filterlist(listId, mode) {
    filterMode[listId] = mode;
    var list = byId(listId);
    if (!list) return;
    Array.prototype.forEach.call(list.children, function (li) {
      var mark = li.firstChild;
      li.style.display = (mode === 'all' || (mark && mark.className === mode)) ? '' : 'none';
    });
  }

  // The list's lines ("time text") go to the program, which offers them as a
  // download; the datum is plain text, never markup read back.
  function MON_prepareContent(listId, targetId) {
    var list = byId(listId);
    if (!list) return;
    var lines = [];
    Array.prototype.forEach.call(list.children, function (li) {
      var t = li.children[1], x = li.children[2];
      lines.push(((t ? t.textContent : '') + ' ' + (x ? x.textContent : '')).replace(/[\r\n]+/g, ' '));
    });
    QOR_BRIDGE.clickChannel(targetId, lines.join('\r\n'));
  }

  // ---- the overlay --------------------------------------------------------
  var HEADERS = {
    0: { title: 'Unsent email messages', cols: ['', 'Slot', 'Subject', 'Account', 'From:', 'To:', 'Fail cause'],
         links: [['IDH_R_SMTP_MAIL_UNSENT_DELETE_ALL', 'Delete all'],
                 ['IDH_R_SMTP_MAIL_UNSENT_DELETE_FROM_USER', 'Delete messages of an account'],
                 ['IDH_R_SMTP_MAIL_UNSENT_EXPORT', 'Export retry queue']] },
    1: { title: 'Monthly failed mail report', log: true, cols: ['Time', 'Subject', 'Account', 'From:', 'To:'],
         links: [['IDH_R_SMTP_LOG_OTHER1', 'Other month...'], ['IDH_R_SMTP_MAIL_FAIL_A', 'Outgoing'],
                 ['IDH_R_SMTP_MAIL_FAIL_EXPORT_A', 'Export outgoing report CSV'],
                 ['IDH_R_SMTP_MAIL_FAIL_A_IN', 'Incoming'], ['IDH_R_SMTP_MAIL_FAIL_A_UN', 'Unknown']] },
    2: { title: 'Monthly sent mail report', log: true, cols: ['Time', 'Subject', 'Account', 'From:', 'To:'],
         links: [['IDH_R_SMTP_LOG_OTHER2', 'Other month...']] },
    3: { title: 'Monthly incoming spam report', log: true, cols: ['Time', 'Subject', 'IP addr.', 'From:', 'To:'],
         links: [['IDH_R_SMTP_LOG_OTHER3', 'Other month...']] },
    4: { title: 'Current Thread:', cols: ['', 'Slot', 'Subject', 'Account', 'From:', 'To:', 'Action'],
         desc: 'The 95 outbound queue slots: 01 to 90 deliver first attempts, 91 to 95 the retries.',
         buttons: [['IDH_MON_B1', 'Resend now'], ['IDH_MON_B2', 'Interrupt']] },
    5: { title: 'IMAP protocol monitor', proto: 'IMAP' },
    6: { title: 'SMTP protocol monitor', proto: 'SMTP' },
    7: { title: 'POP3 protocol monitor', proto: 'POP3' }
  };
  var currentView = -1;

  function openEmailDisplay(state) {
    var box = byId('email_display_box');
    if (!box) return;
    if (state === 'on') { box.style.display = 'block'; return; }
    QOR_BRIDGE.clickChannel('IDH_MON_CLOSE_NOTIFY', '');
    byId('monbuttons').replaceChildren();
    byId('IDH_RTMON_MAIL_LOGS').replaceChildren();
    byId('monheader').replaceChildren();
    box.style.display = 'none';
    currentView = -1;
  }

  function MON_alter_header(n) {
    var h = HEADERS[n] || HEADERS[0];
    currentView = HEADERS[n] ? Number(n) : 0;
    byId('montipdesc').replaceChildren();
    document.body.style.cursor = 'wait';
    var tip = byId('montip'), buttons = byId('monbuttons'), header = byId('monheader');
    tip.replaceChildren();
    buttons.replaceChildren();
    header.replaceChildren();
    if (h.log) tip.appendChild(span('', h.title)).id = 'IDH_LOG_NAME';
    else tip.textContent = h.title;
    var cols = h.cols || ['Time', 'Origin IP', 'Dest. IP', 'Account', 'Message'];
    header.className = 'mon-row mon-header mon-view' + currentView;
    if (h.log) header.appendChild(span('emp', ''));
    cols.forEach(function (c, i) {
      var cls = h.proto ? (i === 4 ? 'mb3r' : i === 0 ? 'lb3r' : 'tb3r') : (i === 0 && !h.log ? 'sp1z' : i === 1 && !h.log ? 'sb' : 'mon-cell');
      header.appendChild(span(cls, c));
    });
    (h.links || []).forEach(function (l) {
      var a = span('aface mon-action', l[1]);
      a.id = l[0];
      buttons.appendChild(a);
    });
    var defs = h.buttons;
    if (h.proto) {
      var d = byId('montipdesc');
      d.appendChild(span('mon-in', 'red: received by the server'));
      d.appendChild(document.createTextNode(', '));
      d.appendChild(span('mon-out', 'green: sent by the server'));
      defs = [['IDH_MON_B1', 'Start'], ['IDH_MON_B2', 'Stop']];
    } else if (h.desc) {
      byId('montipdesc').textContent = h.desc;
    }
    (defs || []).forEach(function (b) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.id = b[0];
      btn.textContent = b[1];
      buttons.appendChild(btn);
      if (h.proto) {
        if (b[0] === 'IDH_MON_B1') btn.disabled = true;
        btn.addEventListener('click', function () { MON_captchermode(b[0] === 'IDH_MON_B1' ? 'START' : 'STOP', h.proto); });
      } else {
        btn.addEventListener('click', function () { MON_restart_threads(b[0] === 'IDH_MON_B1'); });
      }
    });
  }

  function MON_remove_all(listId) { var l = byId(listId); if (l) l.replaceChildren(); }
  function MON_set_default_curosr() { document.body.style.cursor = ''; }

  function MON_captchermode(mode, protocol) {
    var b1 = byId('IDH_MON_B1'), b2 = byId('IDH_MON_B2');
    if (mode === 'START') {
      if (b1) b1.disabled = true;
      if (b2) b2.disabled = false;
      QOR_BRIDGE.clickChannel('IDH_MON_ACTIVE', 'START' + protocol);
    } else {
      if (b1) b1.disabled = false;
      if (b2) b2.disabled = true;
      QOR_BRIDGE.clickChannel('IDH_MON_ACTIVE', 'STOP ' + protocol);
    }
  }

  function MON_restart_threads(start) {
    QOR_BRIDGE.clickChannel('IDH_MON_RESEND_NOTIFY', start ? 'resend' : 'interrupt');
  }

  function MON_o_em(ignored, path) { if (path) QOR_BRIDGE.clickChannel('IDH_OPEN_EML', path); }
  function atlt(el) { if (el && el.title) window.alert(el.title); }

  function MON_deleteMailItem(li) {
    var subj = li.querySelector('.mon_emlsp');
    if (!subj) return;
    if (!window.confirm('Do you want to delete ' + subj.textContent + '?')) return;
    li.remove();
    QOR_BRIDGE.clickChannel('IDH_DEL_EML', subj.title);
  }

  // ---- rows ---------------------------------------------------------------
  // slot:    [slot, path, subject, client address, account, sender, recipients, action]
  // proto:   [time, origin, destination, account, text]
  // unsent:  [slot, path, subject, client address, account, sender, recipients, last error]
  // spam, failed, sent: [time, subject tooltip, subject, client address, shown, sender, recipients]
  function buildRow(kind, cells, colour) {
    var li = document.createElement('li');
    li.className = 'mon-row mon-' + kind;
    var c = Array.isArray(cells) ? cells.map(function (v) { return v == null ? '' : String(v); }) : [];
    if (kind === 'proto') {
      var k = colour === '#FFCECE' ? 'r' : 'g';
      li.appendChild(span('lb3' + k, c[0]));
      li.appendChild(span('tb3' + k, c[1]));
      li.appendChild(span('tb3' + k, c[2]));
      li.appendChild(span('tb3' + k, c[3]));
      li.appendChild(span('mb3' + k, c[4]));
    } else if (kind === 'slot' || kind === 'unsent' || kind === 'unsent2') {
      var del = li.appendChild(span('sp1z', ''));
      if (kind === 'unsent') { del.classList.add('mon-del'); del.title = 'Delete'; }
      li.appendChild(span('sb', c[0]));
      var subj = li.appendChild(span('mon_emlsp', c[2], c[1]));
      if (c[1]) subj.classList.add('mon-open');
      li.appendChild(span(kind === 'slot' ? 'tb' : 'tb2', c[4], c[3]));
      li.appendChild(span('mb', c[5]));
      li.appendChild(span('mb', c[6]));
      if (kind === 'slot') {
        li.appendChild(span('tb', c[7])).id = 'IDM_mactsl' + c[0];
      } else {
        var q = li.appendChild(span('tb2 mon-why', '\u00a0?\u00a0', c[7]));
        if (kind === 'unsent') q.classList.add('mon-alert');
      }
    } else {
      li.appendChild(span('emp', ''));
      li.appendChild(span('smb', c[0]));
      var s = li.appendChild(span('mon_emlsp2', c[2], c[1]));
      if (kind === 'failed') s.classList.add('mon-alert');
      if (kind === 'sent') s.classList.add('mon-open');
      li.appendChild(span('tb2', c[4], c[3]));
      li.appendChild(span('mb', c[5]));
      li.appendChild(span('mb', c[6]));
    }
    if (colour) li.style.backgroundColor = colour;
    return li;
  }

  function rows() { return byId('IDH_RTMON_MAIL_LOGS'); }

  function MON_newMailItem(colour, kind, cells) {
    rows().insertBefore(buildRow(kind || 'unsent2', cells, colour), rows().firstChild);
  }
  function MON_newMailItemHighLoad(colour, kind, cells) {
    MON_newMailItem(colour, kind, cells);
    if (rows().lastChild) rows().removeChild(rows().lastChild);
  }
  function MON_newMailItemWithID(id, cells) {
    var li = buildRow('slot', cells);
    li.id = id;
    rows().insertBefore(li, rows().firstChild);
  }
  function MON_replaceMailItem(slot, cells) {
    var old = byId('IDH_RTMON_MAIL_LOGS_LI' + slot);
    if (!old) return;
    var li = buildRow('slot', cells);
    li.id = old.id;
    old.replaceWith(li);
  }
  // A batch of rows, each inserted at the top in order.
  function MON_newMailItemMulti(kind, batch) {
    (Array.isArray(batch) ? batch : []).forEach(function (cells) {
      rows().insertBefore(buildRow(kind, cells), rows().firstChild);
    });
  }

  [MON_newLiListItem, MON_emptyList, MON_filterlist, MON_prepareContent, openEmailDisplay, MON_alter_header,
   MON_remove_all, MON_set_default_curosr, MON_captchermode, MON_restart_threads, MON_o_em, MON_newMailItem,
   MON_newMailItemHighLoad, MON_newMailItemWithID, MON_replaceMailItem, MON_newMailItemMulti].forEach(function (f) {
    QOR_BRIDGE.register(f.name, f);
  });

  document.addEventListener('DOMContentLoaded', function () {
    var on = function (id, fn) { var el = byId(id); if (el) el.addEventListener('click', fn); };
    on('monclose', function () { openEmailDisplay('off'); });
    on('rtmonclear', function () { MON_emptyList('IDH_RTMON_MAIL_ACTS'); });
    on('srvactclear', function () { MON_emptyList('IDH_RTMON_SRV_ACTS'); });
    on('rtmonsave', function () { MON_prepareContent('IDH_RTMON_MAIL_ACTS', 'IDH_MON_MAIL'); });
    on('IDH_BTN_SAVE_RTMON', function () { MON_prepareContent('IDH_RTMON_SRV_ACTS', 'IDH_MON_EVENT'); });
    document.querySelectorAll('input[name="mon_srv_filter"]').forEach(function (r) {
      r.addEventListener('change', function () { MON_filterlist('IDH_RTMON_SRV_ACTS', r.value); });
    });
    document.querySelectorAll('input[name="mon_mail_filter"]').forEach(function (r) {
      r.addEventListener('change', function () { MON_filterlist('IDH_RTMON_MAIL_ACTS', r.value); });
    });
    var list = rows();
    if (list) list.addEventListener('click', function (ev) {
      var el = ev.target;
      if (!el || !el.classList) return;
      if (el.classList.contains('mon-del')) MON_deleteMailItem(el.parentElement);
      else if (el.classList.contains('mon-open')) MON_o_em('', el.title);
      else if (el.classList.contains('mon-alert')) atlt(el);
    });
    list && list.addEventListener('mouseover', function (ev) {
      if (ev.target.classList && (ev.target.classList.contains('mon_emlsp') || ev.target.classList.contains('mon_emlsp2')))
        ev.target.parentElement.classList.add('mon-focus');
    });
    list && list.addEventListener('mouseout', function (ev) {
      if (ev.target.parentElement && ev.target.parentElement.classList) ev.target.parentElement.classList.remove('mon-focus');
    });
  });
})();
