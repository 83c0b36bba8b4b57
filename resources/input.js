// The pick and input dialog: one entry from a list, or one typed line.
(function () {
  'use strict';
  var TEXTS = {
    'en-us': { pick: 'Select the item you would like to use', input: 'Text input', ok: 'Ok', cancel: 'Cancel' }
  };
  var texts = TEXTS['en-us'];
  var mode = 'pick';
  function byId(id) { return document.getElementById(id); }

  function setLang(id) {
    texts = TEXTS[id] || TEXTS['en-us'];
    byId('st1').textContent = mode === 'pick' ? texts.pick : texts.input;
    byId('IDH_OKBUTTON').textContent = texts.ok;
    byId('IDH_CALCELBUTTON').textContent = texts.cancel;
  }

  // The choices arrive joined by the four characters backslash r backslash n.
  function pickStuff() {
    mode = 'pick';
    byId('st1').textContent = texts.pick;
    var sel = document.createElement('select');
    sel.id = 'IDH_PICK_LIST';
    byId('IDH_STUFF').value.split('\\r\\n').forEach(function (entry) {
      if (!entry) return;
      var o = document.createElement('option');
      o.value = entry;
      o.textContent = entry;
      sel.appendChild(o);
    });
    byId('PICK_STUFF_DIV').replaceChildren(sel);
    byId('IDH_SELECTED').value = sel.options.length ? sel.options[0].value : '';
    sel.addEventListener('change', function () { byId('IDH_SELECTED').value = sel.value; });
    sel.focus();
  }

  // title: shown as text; description: already escaped by the program, shown
  // as markup (so it reads as the text it was).
  function setInput(title, description) {
    mode = 'input';
    byId('st1').textContent = texts.input;
    byId('st2').textContent = String(title) + ':';
    var input = document.createElement('input');
    input.type = 'text';
    input.id = 'IDH_INPUT_TEXT';
    input.addEventListener('input', function () { byId('IDH_SELECTED').value = input.value; });
    var desc = document.createElement('div');
    desc.id = 'IDH_INPUT_DESC';
    desc.className = 'description';
    window.parent.QOR_BRIDGE.setSafeHtml(desc, description);
    byId('PICK_STUFF_DIV').replaceChildren(input, desc);
    input.focus();
  }

  [setLang, pickStuff, setInput].forEach(function (f) { QOR_DIALOG.register(f.name, f); });
})();
