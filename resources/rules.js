// The console's rules page script: the rule rows (JSON arrays from the
// program, shown as text), the add, edit and delete requests and the
// download of published rule files, each sent through its click channel.
(function () {
  'use strict';

  var TEXTS = { askDelete: 'Do you want to delete ', editTip: 'Left-click to edit this entry',
                deleteTip: 'Left-click to delete this entry' };

  function byId(id) { return document.getElementById(id); }

  function RULE_remove_all(listId) {
    var list = byId(listId);
    if (list) list.replaceChildren();
  }

  // row: [rule file name, element id of its run counter]. The new row goes
  // on top of the list.
  function RULE_newLiListItemIndirect(listId, row) {
    var list = byId(listId);
    if (!list || !Array.isArray(row)) return;
    var li = document.createElement('li');
    var del = document.createElement('span');
    del.className = 'sp1z';
    var name = document.createElement('span');
    name.className = 'sp2';
    name.textContent = String(row[0] == null ? '' : row[0]);
    var ref = document.createElement('span');
    ref.className = 'sp2 spref';
    ref.id = String(row[1] == null ? '' : row[1]);
    li.append(del, name, ref);
    list.insertBefore(li, list.firstChild);
  }

  function USR_preAddRule() {
    byId('IDH_RULE_CHANGE_NOTIFY').textContent = '';
    QOR_BRIDGE.clickChannel('IDH_BTN_ADDRULE', '');
  }

  function APP_triggerRuleEditor(nameSpan) {
    var name = nameSpan.textContent;
    if (name) QOR_BRIDGE.clickChannel('IDH_RULE_CHANGE_NOTIFY', name);
  }

  function RULE_deleteLiListItem(marker) {
    var li = marker.parentNode;
    var name = li.querySelector('.sp2').textContent;
    QOR_ASK.confirm(TEXTS.askDelete + name + '?', function () {
      li.remove();
      QOR_BRIDGE.clickChannel('IDH_RULE_DELE', name);
    });
  }

  function RULE_dl_file(name) { QOR_BRIDGE.clickChannel('IDH_RULE_DL', name); }

  [RULE_remove_all, RULE_newLiListItemIndirect].forEach(function (f) { QOR_BRIDGE.register(f.name, f); });

  document.addEventListener('DOMContentLoaded', function () {
    var page = byId('page_id_05');
    if (!page) return;
    byId('rule_add_btn').addEventListener('click', function (ev) { ev.stopPropagation(); USR_preAddRule(); });
    byId('rule_dl_default').addEventListener('click', function (ev) {
      ev.preventDefault();
      RULE_dl_file(ev.currentTarget.getAttribute('data-file'));
    });
    var list = byId('IDH_RULELIST_UL');
    list.addEventListener('click', function (ev) {
      var t = ev.target;
      if (t.classList.contains('sp1z')) RULE_deleteLiListItem(t);
      else if (t.classList.contains('sp2') && !t.classList.contains('spref')) APP_triggerRuleEditor(t);
    });
    list.addEventListener('mouseover', function (ev) {
      var t = ev.target;
      if (t.classList.contains('sp1z')) { t.title = TEXTS.deleteTip; t.style.backgroundColor = '#FFABBF'; }
      else if (t.classList.contains('sp2') && !t.classList.contains('spref')) { t.title = TEXTS.editTip; t.style.backgroundColor = '#FBEFC8'; }
    });
    list.addEventListener('mouseout', function (ev) { ev.target.style.backgroundColor = ''; });
  });
})();
