// The console's lists page script: the IP access lists, the aliases and the
// hourly sending limits. The program fills the lists with rows (JSON arrays,
// shown as text); every accepted edit sends the whole new file text back
// through the list's click channel.
(function () {
  'use strict';

  var TEXTS = {
    illegalIp: 'Illegal IP address or IP range',
    blank: 'Keyword must not be blank',
    syntax: 'Incorrect syntax',
    askDelete: 'Do you want to delete ',
    editTip: 'Left-click to edit this entry',
    deleteTip: 'Left-click to delete this entry'
  };
  var ADDRESS_LISTS = ['IDH_SMTP_VIP_UL', 'IDH_IPRULE_UL', 'IDH_WHITELIST_UL'];
  var ALL_LISTS = ADDRESS_LISTS.concat(['IDH_BLACKLIST_UL', 'IDH_ALIAS_UL', 'IDH_SMTPLIMIT_UL']);

  function byId(id) { return document.getElementById(id); }
  function listOf(el) { var ul = el && el.closest('ul'); return ul ? ul.id : ''; }
  function isAddressList(id) { return ADDRESS_LISTS.indexOf(id) >= 0; }
  function isPairList(id) { return id === 'IDH_ALIAS_UL' || id === 'IDH_SMTPLIMIT_UL'; }
  function maxLength(id) { return id === 'IDH_BLACKLIST_UL' || id === 'IDH_ALIAS_UL' ? 128 : 32; }

  function span(cls, text) {
    var s = document.createElement('span');
    s.className = cls;
    if (text != null) s.textContent = text;
    return s;
  }

  // One item: the delete marker, the entry and, for the address and black
  // lists, its comment.
  function makeItem(listId, entry, comment) {
    var li = document.createElement('li');
    li.appendChild(span('sp1z'));
    li.appendChild(span('sp2', entry));
    if (!isPairList(listId)) li.appendChild(span('spcomment', comment || ''));
    return li;
  }

  // Empties a list. An item being edited stays (a refill after a file change
  // never takes the administrator's typing away); its edit ends as usual.
  function MON_emptyList(listId) {
    var list = byId(listId);
    if (!list) return;
    Array.prototype.slice.call(list.children).forEach(function (li) {
      if (!li.querySelector('input.sec-edit')) li.remove();
    });
  }

  // The rows of `list` that show `entry` (compared as the files store it:
  // case does not matter), rows being edited left out; and their removal
  // except for `keep`.
  function rowsShowing(list, entry) {
    var key = String(entry).trim().toUpperCase();
    return Array.prototype.filter.call(list ? list.children : [], function (li) {
      var s = li.querySelector('.sp2');
      return s && !s.querySelector('input') && s.textContent.trim().toUpperCase() === key;
    });
  }
  function dropOtherRows(list, keep, entry) {
    rowsShowing(list, entry).forEach(function (li) { if (li !== keep) li.remove(); });
  }

  // row: [entry, comment] (address and black lists) or [key, value]. The
  // row of an entry being edited is not added twice.
  function SEC_addLiListItem(listId, row) {
    var list = byId(listId);
    if (!list || !Array.isArray(row)) return;
    var a = String(row[0] == null ? '' : row[0]), b = String(row[1] == null ? '' : row[1]);
    var text = isPairList(listId) ? a + '=' + b : a;
    var editing = list.querySelector('input.sec-edit');
    if (editing && editing.getAttribute('data-new') !== '1' && editing.getAttribute('data-prev') === text) return;
    // An entry the list already shows is replaced, never doubled: a refill
    // arrives as several events, and a row typed in between would otherwise
    // be listed twice (and survive the deletion of one of them).
    var shown = rowsShowing(list, isPairList(listId) ? text : a);
    if (shown.length) {
      // The row keeps its place (a click on it may be under way); the comment follows the file.
      var c = shown[0].querySelector('.spcomment');
      if (c && !isPairList(listId)) c.textContent = b;
      return;
    }
    var li = isPairList(listId) ? makeItem(listId, text) : makeItem(listId, a, b);
    list.insertBefore(li, list.firstChild);
  }

  // A whole list at once: emptied (rows being edited stay) and filled with
  // `rows` in order, and for the connection rules the default mode with it,
  // so no click can fall between the rows of one refill.
  function SEC_fillList(listId, rows, mode) {
    MON_emptyList(listId);
    (Array.isArray(rows) ? rows : []).forEach(function (row) { SEC_addLiListItem(listId, row); });
    if (mode) SEC_setIPmodeRadio(mode);
  }

  // ---- the default connection rule ----------------------------------------
  var settingRadio = false;
  function SEC_setAssociateSpanAndDesc(radio) {
    if (!radio) return;
    ['IP_CHK_MODE_DESC1', 'IP_CHK_MODE_DESC2'].forEach(function (id) {
      var l = byId(id);
      if (l) l.style.fontWeight = l.htmlFor === radio.id ? 'bold' : 'normal';
    });
    byId('IDH_IP_CHK_MODE').textContent = radio.value;
    if (!settingRadio) SEC_update_ip_ini();
  }

  function SEC_setIPmodeRadio(mode) {
    var radio = byId(mode === 'DENYALL' ? 'IP_CHK_MODE_OBJ2' : 'IP_CHK_MODE_OBJ1');
    settingRadio = true;
    try {
      radio.checked = true;
      SEC_setAssociateSpanAndDesc(radio);
    } finally {
      settingRadio = false;
    }
  }

  // ---- checks ---------------------------------------------------------------
  function SEC_checkIPrange(text) {
    var parts = String(text).split('.');
    if (parts.length !== 4) return false;
    for (var i = 0; i < 4; i++) {
      var p = parts[i];
      if (i === 3 && p.split('/').length === 2) continue;  // a block: its length is not tested here
      if (p === '*') continue;
      if (/^[0-9]+$/.test(p)) { if (Number(p) > 255) return false; continue; }
      if (/^[0-9]+-[0-9]+$/.test(p)) continue;
      return false;
    }
    return true;
  }

  function SEC_realtimeIPverify(input) {
    input.style.backgroundColor = SEC_checkIPrange(input.value.trim()) ? '#FBEFC8' : '#FFABBF';
  }

  // ---- editing --------------------------------------------------------------
  function openInput() { return document.querySelector('ul.seclist input.sec-edit'); }

  function beginEdit(entrySpan, isNew) {
    var listId = listOf(entrySpan);
    var prev = isNew ? '' : entrySpan.textContent;
    var input = document.createElement('input');
    input.type = 'text';
    input.className = 'sec-edit';
    input.maxLength = maxLength(listId);
    input.value = prev;
    input.setAttribute('data-prev', prev);
    input.setAttribute('data-new', isNew ? '1' : '0');
    entrySpan.replaceChildren(input);
    if (isAddressList(listId)) {
      input.addEventListener('input', function () { SEC_realtimeIPverify(input); });
      SEC_realtimeIPverify(input);
    }
    var done = false;
    function finish() {
      if (done) return;
      done = true;
      if (listId === 'IDH_BLACKLIST_UL') SEC_cancelEdit2(input);
      else if (isPairList(listId)) (listId === 'IDH_ALIAS_UL' ? SEC_cancelEdit3 : SEC_cancelEdit4)(input);
      else SEC_cancelEdit(input);
    }
    input.addEventListener('blur', finish);
    input.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') { ev.preventDefault(); ev.stopPropagation(); finish(); }
    });
    input.focus();
  }

  function SEC_chgToEdit(entrySpan) {
    var open = openInput();
    if (open) open.blur();
    if (!entrySpan.querySelector('input')) beginEdit(entrySpan, false);
  }
  var SEC_chgToEdit2 = SEC_chgToEdit, SEC_chgToEdit3 = SEC_chgToEdit, SEC_chgToEdit4 = SEC_chgToEdit;

  function SEC_newLiListItem(listId) {
    var open = openInput();
    if (open) open.blur();
    var list = byId(listId);
    if (!list) return;
    var li = makeItem(listId, '', '');
    list.insertBefore(li, list.firstChild);
    beginEdit(li.querySelector('.sp2'), true);
  }

  // Ends an edit: the entry span shows the text again; an invalid new item
  // goes, an invalid edited one returns to its previous text.
  function endEdit(input, accept, message) {
    var entrySpan = input.parentNode;
    var li = entrySpan && entrySpan.parentNode;
    var prev = input.getAttribute('data-prev');
    var isNew = input.getAttribute('data-new') === '1';
    var text = input.value.trim();
    if (!entrySpan || !li) return false;
    if (accept) {
      entrySpan.textContent = text;
      // The same entry added by a refill while this one was typed is one row.
      dropOtherRows(li.parentNode, li, text);
      return text !== prev;
    }
    if (isNew || message === TEXTS.blank) li.remove();
    else entrySpan.textContent = prev;
    if (message) QOR_ASK.alert(message);
    return false;
  }

  function SEC_cancelEdit(input) {
    var listId = listOf(input), text = input.value.trim();
    if (text === '' && input.getAttribute('data-new') === '1') { input.parentNode.parentNode.remove(); return; }
    if (!SEC_checkIPrange(text)) { endEdit(input, false, TEXTS.illegalIp); return; }
    if (endEdit(input, true)) SEC_update_ip_ini();
    return listId;
  }

  function SEC_cancelEdit2(input) {
    var text = input.value;
    if (text === '' || text.trim() === '') { endEdit(input, false, TEXTS.blank); return; }
    if (endEdit(input, true)) SEC_update_ip_ini();
  }

  function pairEdit(input, send) {
    var text = input.value.trim();
    if (text === '') { endEdit(input, false, TEXTS.blank); return; }
    var parts = text.split('=');
    // The list's loader reads a line that begins with "#" as a comment and
    // cuts a value at "#": such an entry could not be kept.
    if (parts.length !== 2 || parts[0].trim() === '' || parts[1].trim() === '' ||
        text.charAt(0) === '#' || parts[1].indexOf('#') >= 0) {
      endEdit(input, false, TEXTS.syntax);
      return;
    }
    if (endEdit(input, true)) send();
  }
  function SEC_cancelEdit3(input) { pairEdit(input, SEC_update_alias_ini); }
  function SEC_cancelEdit4(input) { pairEdit(input, SEC_update_smtp_ini); }

  function deleteItem(marker, send) {
    var li = marker.parentNode;
    var list = li.parentNode;
    var entry = li.querySelector('.sp2').textContent;
    QOR_ASK.confirm(TEXTS.askDelete + entry + '?', function () {
      // A refill while the question was open replaced the row: the entry
      // goes, whichever row now shows it.
      li.remove();
      rowsShowing(list, entry).forEach(function (other) { other.remove(); });
      QOR_BRIDGE.clickChannel('IDH_IP_DELE', entry);
      send();
    });
  }
  function SEC_deleteLiListItem(marker) { deleteItem(marker, SEC_update_ip_ini); }
  function SEC_deleteLiListItem3(marker) { deleteItem(marker, SEC_update_alias_ini); }
  function SEC_deleteLiListItem4(marker) { deleteItem(marker, SEC_update_smtp_ini); }

  // ---- the file texts -------------------------------------------------------
  // The items of a list as they stand (an open edit counts with its previous
  // text): [entry, comment].
  function items(listId) {
    var out = [];
    var list = byId(listId);
    if (!list) return out;
    Array.prototype.forEach.call(list.children, function (li) {
      var s = li.querySelector('.sp2'), c = li.querySelector('.spcomment');
      if (!s) return;
      var input = s.querySelector('input');
      var entry = input ? input.getAttribute('data-prev') : s.textContent;
      if (entry) out.push([entry.trim(), c ? c.textContent.trim() : '']);
    });
    return out;
  }

  function line(key, item) { return key + '=' + item[0] + (item[1] ? ' #' + item[1] : ''); }

  function SEC_update_ip_ini() {
    var lines = [];
    items('IDH_SMTP_VIP_UL').forEach(function (i) { lines.push(line('ALLOW_SMTP_OPEN_RELAY', i)); });
    items('IDH_WHITELIST_UL').forEach(function (i) { lines.push(line('WHITE', i)); });
    items('IDH_BLACKLIST_UL').forEach(function (i) {
      var k = i[0].replace(/^\s+/, '');
      if (k) lines.push(line('BLACK', [k, i[1]]));
    });
    var allowAll = byId('IP_CHK_MODE_OBJ1').checked;
    lines.push(allowAll ? 'ALLOW=*.*.*.*' : 'DENY=*.*.*.*');
    var exceptions = items('IDH_IPRULE_UL').map(function (i) { return line(allowAll ? 'DENY' : 'ALLOW', i); });
    exceptions.sort();
    lines = lines.concat(exceptions);
    QOR_BRIDGE.clickChannel('IDH_SEC_IPLIST', lines.map(function (l) { return l + '<br>'; }).join(''));
  }

  function pairText(listId) {
    return items(listId).map(function (i) { return i[0] + '<br>'; }).join('');
  }
  function SEC_update_alias_ini() { QOR_BRIDGE.clickChannel('IDH_SEC_ALLIST', pairText('IDH_ALIAS_UL')); }
  function SEC_update_smtp_ini() { QOR_BRIDGE.clickChannel('IDH_SEC_SLLIST', pairText('IDH_SMTPLIMIT_UL')); }

  // ---- hover styles ---------------------------------------------------------
  function SEC_setLiFocus(s) { s.title = TEXTS.editTip; s.style.backgroundColor = '#FBEFC8'; }
  function SEC_lostLiFocus(s) { s.style.backgroundColor = ''; }
  function SEC_preLiFocus(s) { s.title = TEXTS.deleteTip; s.style.backgroundColor = '#FFABBF'; }
  function SEC_lostLiFocus2(s) { s.style.backgroundColor = ''; }

  [MON_emptyList, SEC_addLiListItem, SEC_setIPmodeRadio, SEC_fillList].forEach(function (f) { QOR_BRIDGE.register(f.name, f); });

  document.addEventListener('DOMContentLoaded', function () {
    var page = byId('page_id_06');
    if (!page) return;
    page.addEventListener('click', function (ev) {
      var t = ev.target;
      if (t.classList.contains('sec-new')) { SEC_newLiListItem(t.getAttribute('data-list')); return; }
      var listId = listOf(t);
      if (ALL_LISTS.indexOf(listId) < 0) return;
      if (t.classList.contains('sp1z')) {
        if (listId === 'IDH_ALIAS_UL') SEC_deleteLiListItem3(t);
        else if (listId === 'IDH_SMTPLIMIT_UL') SEC_deleteLiListItem4(t);
        else SEC_deleteLiListItem(t);
      } else if (t.classList.contains('sp2')) {
        if (listId === 'IDH_BLACKLIST_UL') SEC_chgToEdit2(t);
        else if (listId === 'IDH_ALIAS_UL') SEC_chgToEdit3(t);
        else if (listId === 'IDH_SMTPLIMIT_UL') SEC_chgToEdit4(t);
        else SEC_chgToEdit(t);
      }
    });
    page.addEventListener('mouseover', function (ev) {
      var t = ev.target;
      if (t.classList.contains('sp1z')) SEC_preLiFocus(t);
      else if (t.classList.contains('sp2') && listOf(t)) SEC_setLiFocus(t);
    });
    page.addEventListener('mouseout', function (ev) {
      var t = ev.target;
      if (t.classList.contains('sp1z')) SEC_lostLiFocus2(t);
      else if (t.classList.contains('sp2') && listOf(t)) SEC_lostLiFocus(t);
    });
    ['IP_CHK_MODE_OBJ1', 'IP_CHK_MODE_OBJ2'].forEach(function (id) {
      byId(id).addEventListener('change', function () { SEC_setAssociateSpanAndDesc(byId(id)); });
    });
  });
})();
