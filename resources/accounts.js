// The console's accounts page script: the account list, its sort and
// filter, and the add, edit and delete requests.
(function () {
  'use strict';
  var editing = null;  // the row being edited
  function byId(id) { return document.getElementById(id); }
  function textSpans(li) { return Array.prototype.slice.call(li.children, 1, 7); }
  function keyOf(li) { return li.children[1] ? li.children[1].textContent : ''; }

  // Moves the row staged in IDH_USR_PREP into the list, before its first row
  // (or in place of the row being edited).
  function USR_newLiListItemIndirect(listId) {
    var list = byId(listId), prep = byId('IDH_USR_PREP');
    if (!list || !prep) return;
    var li;
    if (editing && editing.parentNode === list) {
      li = editing;
      li.replaceChildren();
    } else {
      li = document.createElement('li');
      list.insertBefore(li, list.firstChild);
    }
    editing = null;
    while (prep.firstChild) li.appendChild(prep.firstChild);
  }

  function RULE_remove_all(listId) {
    var list = byId(listId);
    if (list) list.replaceChildren();
    editing = null;
  }

  // Hides every row whose six text spans do not hold the keyword. The
  // program asks with an empty keyword after it has added rows or refilled
  // the list: the keyword still in the filter field then holds for them too.
  function USR_filterlist(keyword) {
    var list = byId('IDH_USERLIST_UL');
    if (!list) return;
    var k = String(keyword == null ? '' : keyword);
    var field = byId('IDH_USR_FILTER');
    if (k === '' && field) k = field.value;
    var all = k === '' || k === ' ' || k === '  ';
    var total = 0, hidden = 0;
    Array.prototype.forEach.call(list.children, function (li) {
      total++;
      var text = textSpans(li).map(function (s) { return s.textContent; }).join(' ');
      var show = all || text.indexOf(k) >= 0;
      li.style.display = show ? '' : 'none';
      if (!show) hidden++;
    });
    var counter = byId('IDH_USERLIST_COUNTER');
    if (counter) counter.textContent = 'Total ' + total + ' account(s), ' + hidden + ' hidden';
  }

  function USR_preAddUser() {
    editing = null;
    QOR_BRIDGE.clickChannel('IDH_BTN_ADDUSER', '');
  }

  function APP_triggerUserEditor(span) {
    var li = span.parentNode;
    var key = keyOf(li);
    if (!key) return;
    editing = li;
    QOR_BRIDGE.clickChannel('IDH_USER_CHANGE_NOTIFY', key);
  }

  function USR_deleteLiListItem(span) {
    var li = span.parentNode;
    var key = keyOf(li);
    if (!window.confirm('Do you want to delete ' + key + '?')) return;
    if (editing === li) editing = null;
    li.remove();
    QOR_BRIDGE.clickChannel('IDH_USR_DELE', key);
  }

  var descending = {};
  function sortUserList(word) {
    descending[word] = !descending[word];
    document.querySelectorAll('#USR_HEADER [data-sort]').forEach(function (h) {
      var on = h.getAttribute('data-sort') === word;
      h.style.textDecoration = on ? 'underline' : '';
      h.classList.toggle('sort-desc', on && descending[word]);
      h.classList.toggle('sort-asc', on && !descending[word]);
    });
    QOR_BRIDGE.clickChannel('IDH_SORT_USERLIST', word);
  }

  [USR_newLiListItemIndirect, RULE_remove_all, USR_filterlist, USR_preAddUser, sortUserList].forEach(function (f) {
    QOR_BRIDGE.register(f.name, f);
  });

  document.addEventListener('DOMContentLoaded', function () {
    var list = byId('IDH_USERLIST_UL');
    if (list) {
      list.addEventListener('click', function (ev) {
        var span = ev.target.closest('#IDH_USERLIST_UL > li > span');
        if (!span) return;
        ev.stopPropagation();
        if (span === span.parentNode.firstElementChild) USR_deleteLiListItem(span);
        else APP_triggerUserEditor(span);
      });
      list.addEventListener('mouseover', function (ev) {
        var li = ev.target.closest('#IDH_USERLIST_UL > li');
        if (li) li.classList.add('focus');
      });
      list.addEventListener('mouseout', function (ev) {
        var li = ev.target.closest('#IDH_USERLIST_UL > li');
        if (li) li.classList.remove('focus');
      });
    }
    var add = byId('USR_ADD_BUTTON');
    if (add) add.addEventListener('click', function (ev) { ev.stopPropagation(); USR_preAddUser(); });
    var filter = byId('IDH_USR_FILTER');
    if (filter) filter.addEventListener('keyup', function () { USR_filterlist(filter.value); });
    document.querySelectorAll('#USR_HEADER [data-sort]').forEach(function (h) {
      h.addEventListener('click', function (ev) { ev.stopPropagation(); sortUserList(h.getAttribute('data-sort')); });
    });
  });
})();
