// The page side of the console bridge.
//
// Program to page: one EventSource stream per browser tab carries, in order,
//   call     {fn, args, frame}   a page function of the whitelist, JSON arguments
//   setHtml  {id, html, frame}   an element's content (made safe first)
//   setValue {id, value, frame}  an input's value
// where frame 0 is this page and any other number the dialog of that modal
// level. Nothing is ever evaluated as script.
//
// Page to program: clicks are posted with the element id, the datum of a
// click channel and a snapshot of the page's input values; the program
// answers each post at once and runs the handler on its own loop.
//
// Credential: the address in the launcher file (or the address file) carries a
// one-time token, which the page exchanges for a session secret. The secret stays in this tab (its session
// storage, so a reload keeps it) and goes in a header on every call; no
// cookie is used, as other programs on this host could read it. The stream
// opens with a one-time ticket fetched with the secret.
(function () {
  'use strict';

  var bridge = { document: 0, source: null, secret: '', ended: false,
                 functions: Object.create(null), pending: Object.create(null) };
  var SECRET_KEY = 'qor_console_secret';

  function call(path, options) {
    options = options || {};
    var headers = options.headers || {};
    headers['X-Qor-Console'] = bridge.secret;
    return fetch(path, { method: options.method || 'POST', headers: headers, body: options.body,
                         credentials: 'omit', cache: 'no-store' });
  }

  // ---- safe HTML -----------------------------------------------------------
  var DROP_TAGS = /^(SCRIPT|STYLE|IFRAME|FRAME|FRAMESET|OBJECT|EMBED|LINK|META|BASE|FORM|SVG|MATH|TEMPLATE|NOSCRIPT|AUDIO|VIDEO|SOURCE|APPLET)$/;
  var KEEP_ATTRS = /^(id|class|title|colspan|rowspan|border|width|height|align|valign|alt|nowrap|bgcolor|color|size|face|data-[a-z0-9-]+)$/;
  var SWITCH_TAB = /^javascript:APP_switchTab\('(page_id_0[1-7])'\);?$/;
  // Program markup names its images by resource ("res://QorMailServer.exe/PNG/#212");
  // they are served as "/res/PNG_212.png".
  var RES_IMAGE = /^res:\/\/QorMailServer\.exe\/PNG\/#([0-9]{1,5})$/i;
  // A mail line's subject opens the stored message: MON_o_em(this,"<path>").
  var OPEN_EML = /^javascript:MON_o_em\(this,"((?:[^"\\]|\\.)*)"\);?$/;

  // The text of a script string literal's body (the escapes the program writes).
  function scriptStringText(body) {
    return body.replace(/\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|[\s\S])/g, function (all, e) {
      if (e.length > 1) return String.fromCharCode(parseInt(e.slice(1), 16));
      return e === 'r' ? '\r' : e === 'n' ? '\n' : e === 't' ? '\t' : e;
    });
  }

  // Markup a status record brought (the service's activity lines and element
  // texts) keeps its formatting only: no id a click would report (but the
  // counter's own "<element>_A"), no style, no class that could place it over
  // the page, no link, script hook or picture.
  var RECORD_ATTRS = /^(title|colspan|rowspan|border|align|valign|nowrap|bgcolor|color|size|face)$/;
  var RECORD_CLASSES = /^(yface|rface|lface|bface|aface|infsp|emlsp|infos|infos-r)$/;

  function recordAttrKept(name, value, record) {
    if (RECORD_ATTRS.test(name)) return true;
    if (name === 'class') {
      var classes = value.trim().split(/\s+/);
      return classes.every(function (c) { return RECORD_CLASSES.test(c); });
    }
    return name === 'id' && !!record.element && value === record.element + '_A';
  }

  // `record` is null for the program's own markup, else {element: the id of
  // the element the record fills, or ''}.
  function cleanTree(root, record) {
    var all = root.querySelectorAll('*');
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (DROP_TAGS.test(el.tagName.toUpperCase())) { el.remove(); continue; }
      var attrs = Array.prototype.slice.call(el.attributes);
      for (var j = 0; j < attrs.length; j++) {
        var name = attrs[j].name.toLowerCase(), value = attrs[j].value;
        if (name.indexOf('data-qor-on') === 0) {
          el.removeAttribute(attrs[j].name);
          name = name.slice(9);
        }
        if (name === 'onclick' && OPEN_EML.test(value.trim())) {
          // No inline script: the delegated listener asks to open the message
          // (the console opens only message files, after a question). Mail
          // lines of the service's records carry it too.
          el.removeAttribute(attrs[j].name);
          el.setAttribute('data-eml', scriptStringText(OPEN_EML.exec(value.trim())[1]));
          continue;
        }
        if (record) {
          if (!recordAttrKept(name, value, record)) el.removeAttribute(attrs[j].name);
          continue;
        }
        if (KEEP_ATTRS.test(name)) continue;
        if (name === 'onclick' && SWITCH_TAB.test(value.trim())) {
          // No inline script: the delegated listener follows the link.
          el.removeAttribute(attrs[j].name);
          el.setAttribute('data-switch-tab', SWITCH_TAB.exec(value.trim())[1]);
          continue;
        }
        if (name === 'src' && el.tagName === 'IMG' && RES_IMAGE.test(value.trim())) {
          el.setAttribute('src', '/res/PNG_' + RES_IMAGE.exec(value.trim())[1] + '.png');
          continue;
        }
        if (name === 'href' && /^(https?:|#|mailto:)/i.test(value.trim())) continue;
        if (name === 'target' && value === '_blank') continue;
        if (name === 'src' && el.tagName === 'IMG' && /^(\/res\/|data:image\/)/.test(value.trim())) continue;
        if (name === 'style' && !/(url\s*\(|expression|javascript:)/i.test(value)) continue;
        el.removeAttribute(attrs[j].name);
      }
      if (el.tagName === 'A' && el.getAttribute('target') === '_blank') el.setAttribute('rel', 'noopener noreferrer');
    }
  }

  // Inline handler attributes of program markup are renamed before parsing
  // ("onClick" becomes "data-qor-onClick"): the page's script policy would
  // refuse each one as it is parsed. Quoted values are left as they are.
  var TAG = /<[a-zA-Z][^\s\/>]*(?:[^>"']|"[^"]*"|'[^']*')*>/g;
  var HANDLER_NAME = /("[^"]*"|'[^']*'|[\s\/])([oO][nN](?=[a-zA-Z]))?/g;
  function renameHandlers(html) {
    return html.replace(TAG, function (tag) {
      return tag.replace(HANDLER_NAME, function (m, lead, on) { return on ? lead + 'data-qor-on' : m; });
    });
  }

  // Parses markup inertly (a template runs no script and loads nothing) and
  // keeps only harmless elements and attributes.
  function safeFragment(html, record) {
    var t = document.createElement('template');
    t.innerHTML = renameHandlers(html == null ? '' : String(html));
    cleanTree(t.content, record || null);
    return t.content;
  }

  function setSafeHtml(el, html, record) {
    var frag = safeFragment(html, record);
    el.replaceChildren(frag.ownerDocument === el.ownerDocument ? frag : el.ownerDocument.importNode(frag, true));
  }

  // A status record's markup into `el`; `element` is the id of the element
  // the record names ('' for an activity line).
  function setRecordHtml(el, html, element) {
    setSafeHtml(el, html, { element: element ? String(element) : '' });
  }

  // ---- clicks --------------------------------------------------------------
  function snapshot(doc) {
    var values = {};
    var inputs = doc.querySelectorAll('input[id], select[id], textarea[id]');
    for (var i = 0; i < inputs.length; i++) {
      var e = inputs[i];
      if (e.type === 'checkbox' || e.type === 'radio') values[e.id] = e.checked ? (e.value || 'on') : '';
      else values[e.id] = e.value;
    }
    // A dialog's handlers also read its hidden spans (the account editor's
    // verdict in IDH_OKBUTTON_PS).
    if (doc && doc !== document && doc.nodeType === 9) {
      var spans = doc.querySelectorAll('.hiddenspan[id]');
      for (var k = 0; k < spans.length; k++)
        if (!Object.prototype.hasOwnProperty.call(values, spans[k].id)) values[spans[k].id] = spans[k].textContent;
    }
    return values;
  }

  // A click the console does not answer may be lost: one line at the foot
  // of the page says so until a click posted since (or that one, late) is
  // answered. The console answers every click at once, before its handler
  // runs, so a wait this long means it is stopped or stuck.
  var CLICK_ANSWER_MS = 10000;
  var CLICK_UNANSWERED = 'The console has not answered your last click: it may be stopped or busy, ' +
                         'and the click may be lost.';
  var CLICK_FAILED = 'The console did not answer your click: it may have stopped, and the click may be lost.';
  var CLICK_REFUSED = 'The console refused your click: it was not carried out.';
  var clicks = { sent: 0, troubled: 0 };

  function clickLine(seq, text) {
    var line = document.getElementById('click_trouble');
    if (!line) return;
    if (text) {
      clicks.troubled = Math.max(clicks.troubled, seq);
      line.textContent = text;
      line.hidden = false;
    } else if (clicks.troubled && seq >= clicks.troubled) {
      clicks.troubled = 0;
      line.hidden = true;
      line.textContent = '';
    }
  }

  function postClick(modal, id, data, doc) {
    if (!bridge.document) return;
    var body = { document: bridge.document, modal: modal || 0, id: String(id), data: data == null ? '' : String(data),
                 values: snapshot(doc || document) };
    var seq = ++clicks.sent, answered = false;
    var late = setTimeout(function () { if (!answered) clickLine(seq, CLICK_UNANSWERED); }, CLICK_ANSWER_MS);
    call('/click', { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then(function (r) {
        answered = true;
        clearTimeout(late);
        clickLine(seq, r.ok ? '' : CLICK_REFUSED);
      }, function () {
        answered = true;
        clearTimeout(late);
        clickLine(seq, CLICK_FAILED);
      });
  }

  var CLICK_ID = /^(IDH_|IDM_|IDYES$|IDNO$|IDOK$|IDCANCEL$|Button)/;

  // One delegated listener per document: the nearest element with a click id
  // is reported; program-made tab links are followed here.
  function delegateClicks(doc, modal, switchTab) {
    doc.addEventListener('click', function (ev) {
      for (var el = ev.target; el && el.nodeType === 1; el = el.parentElement) {
        var tab = el.getAttribute('data-switch-tab');
        if (tab && switchTab && /^page_id_0[1-7]$/.test(tab)) { ev.preventDefault(); switchTab(tab); return; }
        var eml = el.getAttribute('data-eml');
        if (eml !== null && switchTab) { ev.preventDefault(); postClick(modal, 'IDH_OPEN_EML', eml, doc); return; }
        if (el.id && CLICK_ID.test(el.id) && !/^(INPUT|SELECT|TEXTAREA|UL|OL|BODY)$/.test(el.tagName)) {
          if (el.classList.contains('hiddenspan')) return;  // channels are clicked by script only
          ev.preventDefault();
          postClick(modal, el.id, '', doc);
          return;
        }
      }
    });
  }

  // ---- modal levels (prompts and dialogs) ----------------------------------
  function layer() { return document.getElementById('dialog_layer'); }

  function modalBox(modal, caption) {
    var box = document.createElement('div');
    box.className = 'modal-frame';
    box.id = 'qor_modal_' + modal;
    var title = document.createElement('div');
    title.className = 'modal-title';
    title.textContent = caption;
    box.appendChild(title);
    return box;
  }

  function showLayer() { layer().style.display = layer().children.length ? 'block' : 'none'; }

  function showPrompt(modal, caption, text, buttons) {
    var box = modalBox(modal, caption);
    var p = document.createElement('div');
    p.className = 'prompt-text';
    p.textContent = text;
    box.appendChild(p);
    var row = document.createElement('div');
    row.className = 'prompt-buttons';
    (buttons || []).forEach(function (b) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.id = b.id;
      btn.textContent = b.text;
      btn.addEventListener('click', function (ev) { ev.stopPropagation(); postClick(modal, b.id, ''); });
      row.appendChild(btn);
    });
    box.appendChild(row);
    layer().appendChild(box);
    showLayer();
    var first = row.querySelector('button');
    if (first) first.focus();
  }

  function promptButtons(box, modal, buttons, before) {
    var row = document.createElement('div');
    row.className = 'prompt-buttons';
    buttons.forEach(function (b) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.id = b.id;
      btn.textContent = b.text;
      btn.addEventListener('click', function (ev) {
        ev.stopPropagation();
        if (before && b.id === 'IDOK') before(btn); else postClick(modal, b.id, '');
      });
      row.appendChild(btn);
    });
    box.appendChild(row);
    return row;
  }

  // A text shown read-only (what a text editor would have shown).
  function showTextView(modal, caption, text) {
    var box = modalBox(modal, caption);
    var pre = document.createElement('pre');
    pre.className = 'text-view';
    pre.id = 'IDH_TEXT_VIEW';
    pre.textContent = text;
    box.appendChild(pre);
    promptButtons(box, modal, [{ id: 'IDOK', text: 'Close' }]);
    layer().appendChild(box);
    showLayer();
  }

  // A file for the browser to save (what a program or a folder view would
  // have opened).
  function download(path, name) {
    if (!/^\/download\/[0-9a-f]{32}$/.test(path)) return;
    call(path, { method: 'GET' })
      .then(function (r) { if (!r.ok) throw new Error('download failed'); return r.blob(); })
      .then(function (blob) {
        var url = URL.createObjectURL(blob);
        var a = document.createElement('a');
        a.href = url;
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
      })
      .catch(function (e) { console.error(e); });
  }

  // A path on the server, or a file from this machine that is uploaded first
  // (with `pathOnly`, a path on the server only).
  function showFilePrompt(modal, caption, pathOnly) {
    var box = modalBox(modal, caption);
    var body = document.createElement('div');
    body.className = 'prompt-text';
    var l1 = document.createElement('label');
    l1.textContent = 'Path on the server:';
    var path = document.createElement('input');
    path.type = 'text';
    path.id = 'IDH_PICK_PATH';
    var l2 = document.createElement('label');
    l2.textContent = 'or a file from this computer:';
    var file = document.createElement('input');
    file.type = 'file';
    file.id = 'IDH_PICK_UPLOAD';
    (pathOnly ? [l1, path] : [l1, path, l2, file]).forEach(function (e) { body.appendChild(e); });
    box.appendChild(body);
    promptButtons(box, modal, [{ id: 'IDOK', text: 'OK' }, { id: 'IDCANCEL', text: 'Cancel' }], function (btn) {
      var chosen = file.files && file.files[0];
      if (!chosen) { postClick(modal, 'IDOK', '', box); return; }
      btn.disabled = true;
      call('/upload', { headers: { 'Content-Type': 'application/octet-stream', 'X-File-Name': encodeURIComponent(chosen.name) },
                        body: chosen })
        .then(function (r) { if (!r.ok) throw new Error('upload failed'); return r.json(); })
        .then(function (j) { postClick(modal, 'IDOK', j.path, box); })
        .catch(function () { btn.disabled = false; body.setAttribute('data-error', 'upload failed'); });
    });
    layer().appendChild(box);
    showLayer();
    path.focus();
  }

  function openDialog(modal, page, caption, width, height) {
    if (!/^\/res\/[A-Za-z0-9_.-]+\.html$/.test(page)) return;
    var box = modalBox(modal, caption);
    var f = document.createElement('iframe');
    f.id = 'qor_modal_frame_' + modal;
    if (width) f.style.width = width + 'px';
    if (height) f.style.height = height + 'px';
    f.src = page + '?modal=' + encodeURIComponent(modal);
    // The window's close control: the dialog's close command, with its values.
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'modal-close';
    close.id = 'qor_modal_close_' + modal;
    close.title = 'Close';
    close.textContent = '\u00d7';
    close.addEventListener('click', function (ev) {
      ev.stopPropagation();
      var d = null;
      try { d = f.contentDocument; } catch (e) { d = null; }
      postClick(modal, 'ButtonCancel', '', d && d.readyState !== 'loading' ? d : undefined);
    });
    box.appendChild(close);
    box.appendChild(f);
    layer().appendChild(box);
    showLayer();
  }

  function closeModal(modal) {
    var box = document.getElementById('qor_modal_' + modal);
    if (box) box.remove();
    delete bridge.pending[modal];
    showLayer();
  }

  function topModal() {
    var l = layer();
    if (!l || !l.lastElementChild) return 0;
    return Number(l.lastElementChild.id.replace('qor_modal_', '')) || 0;
  }

  // ---- program to page -----------------------------------------------------
  function target(frame) {
    if (!frame) return { doc: document, fns: bridge.functions };
    var f = document.getElementById('qor_modal_frame_' + frame);
    var w = f && f.contentWindow;
    if (!w || !w.QOR_DIALOG || !w.QOR_DIALOG.ready) return null;
    return { doc: w.document, fns: w.QOR_DIALOG.functions };
  }

  function apply(kind, msg) {
    var t = target(msg.frame);
    if (!t) {
      // The dialog page is still loading: keep its work until it is ready.
      if (msg.frame && document.getElementById('qor_modal_' + msg.frame))
        (bridge.pending[msg.frame] = bridge.pending[msg.frame] || []).push([kind, msg]);
      return;
    }
    if (kind === 'call') {
      var fn = Object.prototype.hasOwnProperty.call(t.fns, msg.fn) ? t.fns[msg.fn] : null;
      if (typeof fn !== 'function') { console.warn('console: no page function ' + msg.fn); return; }
      fn.apply(null, Array.isArray(msg.args) ? msg.args : []);
    } else {
      var el = t.doc.getElementById(msg.id);
      if (!el) return;
      if (kind === 'setHtml') {
        if (msg.record) setRecordHtml(el, msg.html, msg.id);
        else setSafeHtml(el, msg.html);
      }
      else el.value = msg.value == null ? '' : String(msg.value);
    }
  }

  function handle(kind) {
    return function (ev) {
      var msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      try { apply(kind, msg); } catch (e) { console.error(e); }
    };
  }

  function endPage(text) {
    bridge.ended = true;
    if (bridge.source) bridge.source.close();
    bridge.document = 0;
    document.body.removeAttribute('data-document');
    document.body.replaceChildren();
    var p = document.createElement('p');
    p.className = 'console-ended';
    p.id = 'console_ended';
    p.textContent = text;
    document.body.appendChild(p);
  }

  function noAccess(text) {
    try { sessionStorage.removeItem(SECRET_KEY); } catch (e) { /* storage off: the secret was in memory only */ }
    bridge.secret = '';
    endPage(text || 'Open the console with its launcher file: run the xdg-open command the console printed ' +
                    'when it started.');
  }

  // A stream, opened with a fresh ticket each time; when it breaks, another.
  function connect() {
    if (bridge.ended) return;
    var state = document.getElementById('bridge_state');
    call('/ticket')
      .then(function (r) {
        if (r.status === 403) { noAccess(); return null; }
        if (!r.ok) throw new Error('no ticket');
        return r.json();
      })
      .then(function (j) { if (j) openStream(j.ticket, state); })
      .catch(function () {
        if (state) state.textContent = 'reconnecting';
        setTimeout(connect, 1000);
      });
  }

  function openStream(ticket, state) {
    if (bridge.ended) return;
    var src = new EventSource('/events?ticket=' + encodeURIComponent(ticket));
    bridge.source = src;
    src.addEventListener('hello', function (ev) {
      bridge.document = JSON.parse(ev.data).document;
      document.body.setAttribute('data-document', String(bridge.document));
      if (state) state.textContent = 'connected';
    });
    src.addEventListener('call', handle('call'));
    src.addEventListener('setHtml', handle('setHtml'));
    src.addEventListener('setValue', handle('setValue'));
    src.addEventListener('ended', function () {
      endPage(window.QOR_END_TEXT || 'The console has ended. The mail server service keeps running.');
    });
    src.addEventListener('replaced', function () {
      endPage('The console was opened in another browser tab or window, which has taken over. Reload this page to take it back.');
    });
    src.onerror = function () {
      src.close();
      if (bridge.ended) return;
      if (state) state.textContent = 'reconnecting';
      setTimeout(connect, 1000);
    };
  }

  // The token of a one-time address leaves the address bar at once and is
  // exchanged for this tab's secret; a reload finds the secret kept.
  function start() {
    var token = new URLSearchParams(window.location.search).get('token');
    if (!token) {
      try { bridge.secret = sessionStorage.getItem(SECRET_KEY) || ''; } catch (e) { bridge.secret = ''; }
      if (bridge.secret) connect(); else noAccess();
      return;
    }
    history.replaceState(null, '', '/');
    fetch('/session', { method: 'POST', headers: { 'X-Qor-Token': token }, credentials: 'omit', cache: 'no-store' })
      .then(function (r) {
        if (r.ok) return r.json();
        // A spent address: the console says how to open another page.
        if (r.status === 410) return r.text().then(function (t) { return { spent: t }; });
        return null;
      })
      .then(function (j) {
        if (j && j.spent) {
          // The same tab opened a spent address again: it keeps its secret.
          var kept = '';
          try { kept = sessionStorage.getItem(SECRET_KEY) || ''; } catch (e) { kept = ''; }
          if (kept) { bridge.secret = kept; connect(); } else noAccess(j.spent);
          return;
        }
        if (!j || !j.secret) { noAccess(); return; }
        bridge.secret = j.secret;
        try { sessionStorage.setItem(SECRET_KEY, j.secret); } catch (e) { /* kept in memory only */ }
        connect();
      })
      .catch(function () { noAccess(); });
  }

  window.QOR_BRIDGE = {
    register: function (name, fn) { bridge.functions[name] = fn; },
    document: function () { return bridge.document; },
    postClick: postClick,
    // A click channel: the datum goes to the program as text, never read back from markup.
    clickChannel: function (id, datum) {
      var el = document.getElementById(id);
      if (el) el.textContent = datum == null ? '' : String(datum);
      postClick(0, id, datum);
    },
    setSafeHtml: function (el, html) { setSafeHtml(el, html); },
    setRecordHtml: setRecordHtml,
    delegateClicks: delegateClicks,
    topModal: topModal,
    // A dialog page has loaded: run what waited for it, then tell the program.
    dialogReady: function (modal) {
      var work = bridge.pending[modal] || [];
      delete bridge.pending[modal];
      work.forEach(function (w) { apply(w[0], w[1]); });
      postClick(modal, 'IDH_DIALOG_LOADED', '');
    }
  };
  bridge.functions.UTL_showPrompt = showPrompt;
  bridge.functions.UTL_openDialog = openDialog;
  bridge.functions.UTL_closeModal = closeModal;
  bridge.functions.UTL_showTextView = showTextView;
  bridge.functions.UTL_download = download;
  bridge.functions.UTL_showFilePrompt = showFilePrompt;

  document.addEventListener('DOMContentLoaded', start);
})();
