// Questions and notices a page script asks by itself (a list entry to
// delete, an entry refused by the page's check): a small overlay in the
// page, never the browser's own dialog boxes. The text is shown as text.
(function () {
  'use strict';

  function close(box) { if (box && box.parentNode) box.parentNode.removeChild(box); }

  // buttons: [{id, text, run}]; the first one gets the focus.
  function show(text, buttons) {
    var old = document.getElementById('qor_page_ask');
    close(old);
    var box = document.createElement('div');
    box.id = 'qor_page_ask';
    box.className = 'page-ask';
    var p = document.createElement('div');
    p.className = 'page-ask-text';
    p.id = 'qor_page_ask_text';
    p.textContent = text;
    box.appendChild(p);
    var row = document.createElement('div');
    row.className = 'page-ask-buttons';
    buttons.forEach(function (b) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.id = b.id;
      btn.textContent = b.text;
      btn.addEventListener('click', function (ev) {
        ev.stopPropagation();
        close(box);
        if (b.run) b.run();
      });
      row.appendChild(btn);
    });
    box.appendChild(row);
    document.body.appendChild(box);
    var first = row.querySelector('button');
    if (first) first.focus();
  }

  window.QOR_ASK = {
    // A notice with one OK button; `then` runs once it is closed.
    alert: function (text, then) { show(text, [{ id: 'qor_ask_ok', text: 'OK', run: then }]); },
    // A yes/no question; `yes` runs on Yes, `no` on No.
    confirm: function (text, yes, no) {
      show(text, [{ id: 'qor_ask_yes', text: 'Yes', run: yes }, { id: 'qor_ask_no', text: 'No', run: no }]);
    }
  };
})();
