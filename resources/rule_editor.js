// The filter-rule editor's page: pick lists with the stored codes, the
// checks of the input, the warnings before a save. Every visible choice is
// copied into the hidden element of its bound id, which the program reads.
(function () {
  'use strict';

  var TIMING = [['', 'None'], ['MSG_IN', 'Upon receiving mail'], ['MSG_OUT', 'Upon sending mail'],
    ['MSG_BI', 'Upon receiving or sending mail'], ['MSG_MV_SPECIFIC', 'Upon duplicating mail into certain IMAP folder']];
  var COMPARE = [['', 'None'], ['CONTAIN', 'Contain'], ['NCONTAIN', 'Not contain'], ['EQUAL', 'Equal to'],
    ['NEQUAL', 'Not equal to'], ['GREATER', 'Greater than'], ['SMALLER', 'Smaller than'], ['REMATCH', 'RegEx matching']];
  var TESTS = [['', 'None'], ['IP', 'IP address of connection'], ['Z-CONX-PORT', 'Port number for connection'],
    ['DOMAIN', 'Domain name of connection'],
    ['Z-SPAM-LEVEL', 'Connection SPAM flag(0:not a SPAM,1:Spamhaus,2:SPF,3:other,4:Bad EHLO)'],
    ['Z-SMTP-EHLO', 'EHLO/HELO name used in SMTP connection'], ['Z-RCPT-COUNT', 'Number of recipients (ENVELOPE)'],
    ['Z-RCPT-EXT-COUNT', 'External recpients count (ENVELOPE)'],
    ['Z-RCPT-BAD-COUNT', 'Non-existing recpients count (ENVELOPE)'], ['DATE', 'Header Date'], ['FROM', 'Header From'],
    ['IN-REPLY-TO', 'Header In-Reply-To'], ['TO', 'Header To'],
    ['Z-MAILFROM', 'Sender on envelope (ENVELOPE MAIL FROM)'],
    ['Z-RCPTS', 'Recipient on envelope (ENVELOPE RCPT TO may be multi-value CSV)'], ['BCC', 'Header Bcc (Bcc recipient)'],
    ['CC', 'Header Cc (Cc recipient)'], ['SUBJECT', 'Header Subject'],
    ['SUBJECT-DE-PUNCTUATED', 'Header Subject excluding punctuation marks(~^{}|,./*- and space)'],
    ['SUBJECT-WCHARLEN', 'String length of header subject (Unicode)'],
    ['SUBJECT-CHARSET', 'ISO CHARSET for mail subject and content'], ['BODYTEXT', 'Body text (1st and 2nd part)'],
    ['BODYRAW', 'Raw body text, undecoded'], ['ATTACHMENTS', 'Attachment filenames (may be multi-value CSV)'],
    ['ATTACHMENTEXTS', 'Attachment extension names (may be multi-value CSV)'],
    ['CONTENT-DISPOSITION', 'Header Content-Disposition'],
    ['CONTENT-TRANSFER-ENCODING', 'Header Content-Transfer-Encoding'], ['CONTENT-TYPE', 'Header Content-Type'],
    ['DKIM-SIGNATURE', 'Header DKIM-Signature'], ['MESSAGE-ID', 'Header Message-ID'],
    ['MIME-VERSION', 'Header MIME-Version'], ['RECEIVED', 'Header Received'], ['REFERENCES', 'Header References'],
    ['X-MAILER', 'Header X-mailer'], ['DISPNOTITO', 'Header Disposition-Notification-To'],
    ['X-QOR-SPAM', 'Header X-QOR-SPAM'], ['Z-FOLDER-NAME', 'Specified folder name'],
    ['Z-LOOP-COUNTER', 'This mail has been through (number)th Mordanex processes'],
    ['Z-ALWAYS', 'Always perform action']];
  var FOLDER = 'Folder name: ';
  // code, caption, parameter labels (null: no field), wide first field, pick button
  var ACTIONS = [['', 'None', []], ['ACT_DELE_MSG', 'Deleting message', []],
    ['ACT_FORW_MSG', 'Forwarding message', ['<br><br>Forward to mailbox(es), seperated by comma'], true, true],
    ['ACT_DELAY_SEND', 'Postponing message delivery', []],
    ['ACT_MOVE_MSG', 'Moving message to a specified IMAP folder under the same user account', [FOLDER]],
    ['ACT_COPY_MSG', 'Duplicating message to a specified folder under the same user account', [FOLDER]],
    ['ACT_MOVE_MSG_TO_OTHER', 'Moving message to a specified IMAP folder under a specified user account',
      ['User account (name or full address): ', FOLDER, 'And remark in subject(optional): ']],
    ['ACT_COPY_MSG_TO_OTHER', 'Duplicating message to a specified IMAP folder under a specified user account',
      ['User account (name or full address): ', FOLDER, 'And remark in subject(optional): ']],
    ['ACT_SPAM_MSG', 'Treating as spam and move it to SPAM folder under the same user account', []],
    ['ACT_SPAM_TAG', 'Flag this TCP connection as SPAM connection', []],
    ['ACT_DESPAM_TAG', 'Remove SPAM flag for this TCP connection', []],
    ['ACT_DENY_CLNT_IP', 'Add peer IP address into IP deny list', []],
    ['ACT_WHITE_CLNT_IP', 'Add peer IP address into IP white list', []],
    ['ACT_MAIL_MSG', 'Resending message to the originally specified recipient', []],
    ['ACT_TAGS_MSG', 'Putting a remark in message subject', ['Remark in subject: ']],
    ['ACT_INST_HEADER', 'Insert header(key: value)', ['header format (key: value), US-ASCII only: ']],
    ['ACT_DEL_ATT', 'Name of file(s) to be removed', ['files(s) with specified file extension such as pre-release-document.doc']],
    ['ACT_DEL_ATTEXT', 'Extension or file types of file(s) to be removed', ['file extension(s) of file(s) such as rar,zip,exe,msi']],
    ['ACT_INST_BODY', 'Insert text at the beginning of email message body', ['<br><br>Text: '], true],
    ['ACT_APPE_BODY', 'Append text at the end of email message body', ['<br><br>Text: '], true],
    ['ACT_DISABLE_ARCHIVE', 'Do not archive this email message', []],
    ['ACT_SMTP_ROUTING', 'Route SMTP outbound traffic through specific IP and custom EHLO name',
      ['through IP address (local): ', '<br><br>custom EHLO name: ']]];
  var FORBIDDEN = {
    MSG_MV_SPECIFIC: ['ACT_DELAY_SEND', 'ACT_DELE_MSG', 'ACT_MOVE_MSG', 'ACT_MOVE_MSG_TO_OTHER', 'ACT_SPAM_MSG',
      'ACT_TAGS_MSG', 'ACT_DISABLE_ARCHIVE', 'ACT_SMTP_ROUTING', 'ACT_INST_HEADER', 'ACT_DESPAM_TAG', 'ACT_SPAM_TAG'],
    MSG_BI: ['ACT_SMTP_ROUTING'],
    MSG_IN: ['ACT_DELAY_SEND', 'ACT_MAIL_MSG', 'ACT_SMTP_ROUTING'],
    MSG_OUT: ['ACT_MAIL_MSG', 'ACT_SPAM_MSG']
  };
  var T = {
    illegal: 'Keyword containing illegal ASCII character', cannotSave: ', cannot save setting',
    andOrder: 'When comparison between conditions is set to AND, the order of conditions may affect the validity of this filtering rule.',
    timing: 'mail sending or receiving timing unable to match the specified action',
    allNone: 'Filtering rule is invalid when condition and event timing both set to none',
    params: 'Parameter(s) required for this action cannot be empty',
    email: 'Parameter required for this action must be a valid email address',
    goOn: 'continue to save setting?'
  };

  function byId(id) { return document.getElementById(id); }
  function hidden(id) { return byId(id); }

  function fillSelect(sel, table) {
    sel.replaceChildren();
    table.forEach(function (row) {
      var o = document.createElement('option');
      o.value = row[0];
      o.textContent = row[1];
      sel.appendChild(o);
    });
  }

  function select(id) { return byId(id); }

  // Builds the four condition lines (once).
  var built = false;
  function build() {
    if (built || !byId('re_conditions')) return;
    built = true;
    for (var n = 1; n <= 4; n++) {
      var line = document.createElement('div');
      line.className = 're-cond';
      line.id = 're_cond_' + n;
      var label = document.createElement('span');
      label.textContent = 'Condition ' + n + ': ';
      var timing = document.createElement('select');
      timing.id = 'IDS_CONDITION' + n;
      var test = document.createElement('select');
      test.id = 'IDS_RULE_SELECTOR' + n;
      var compare = document.createElement('select');
      compare.id = 'IDS_RULE_COMPARE' + n;
      var key = document.createElement('input');
      key.type = 'text';
      key.id = 'IDH_RULE_KEYWORD' + n;
      key.className = 're-check';
      key.maxLength = 1024;
      line.append(label, timing, test, compare, key);
      if (n < 4) {
        var op = document.createElement('div');
        op.className = 're-op';
        op.id = 're_op_' + n;
        line.appendChild(op);
      }
      byId('re_conditions').appendChild(line);
      fillSelect(timing, TIMING);
      fillSelect(test, TESTS);
      fillSelect(compare, COMPARE);
      (function (n) {
        select('IDS_CONDITION' + n).addEventListener('change', function () { timingChanged(n); });
        select('IDS_RULE_SELECTOR' + n).addEventListener('change', function () { testChanged(n); });
        select('IDS_RULE_COMPARE' + n).addEventListener('change', function () {
          hidden('IDH_RULE_COMPARE' + n).value = select('IDS_RULE_COMPARE' + n).value;
        });
      })(n);
    }
    fillSelect(select('IDS_ACTION'), ACTIONS);
    select('IDS_ACTION').addEventListener('change', actionChanged);
    [['re_enabled_yes', 'IDH_RULEENABLED'], ['re_enabled_no', 'IDH_RULEENABLED'],
     ['re_continue_yes', 'IDH_RULECONTINUE'], ['re_continue_no', 'IDH_RULECONTINUE'],
     ['re_operator_and', 'IDH_INTEROPERATOR'], ['re_operator_or', 'IDH_INTEROPERATOR']].forEach(function (p) {
      byId(p[0]).addEventListener('change', function () {
        hidden(p[1]).value = byId(p[0]).value;
        if (p[1] === 'IDH_INTEROPERATOR') setOperator(byId(p[0]).value);
      });
    });
    byId('IDH_RULENAME').addEventListener('keyup', checkInputs);
    document.querySelectorAll('.re-check').forEach(function (e) { e.addEventListener('keyup', checkInputs); });
    byId('re_ok').addEventListener('click', function (ev) { ev.stopPropagation(); okClicked(); });
  }

  // ---- program calls --------------------------------------------------------
  function setLang() { build(); }

  function setRadios() {
    function pair(value, first, second) {
      if (value === 'OR' || value === 'NO') byId(second).checked = true;
      else byId(first).checked = true;
    }
    pair(hidden('IDH_RULEENABLED').value, 're_enabled_yes', 're_enabled_no');
    pair(hidden('IDH_RULECONTINUE').value, 're_continue_yes', 're_continue_no');
    pair(hidden('IDH_INTEROPERATOR').value, 're_operator_and', 're_operator_or');
    hidden('IDH_RULEENABLED').value = byId('re_enabled_no').checked ? 'NO' : 'YES';
    hidden('IDH_RULECONTINUE').value = byId('re_continue_no').checked ? 'NO' : 'YES';
    hidden('IDH_INTEROPERATOR').value = byId('re_operator_or').checked ? 'OR' : 'AND';
  }

  function setSelects() {
    for (var n = 1; n <= 4; n++) {
      var timing = hidden('IDH_CONDITION' + n).value;
      if (!timing) { clearLine(n, true); continue; }
      select('IDS_CONDITION' + n).value = timing;
      lineEnabled(n, true);
      narrowTests(n, timing);
      select('IDS_RULE_SELECTOR' + n).value = hidden('IDH_RULE_SELECTOR' + n).value;
      select('IDS_RULE_COMPARE' + n).value = hidden('IDH_RULE_COMPARE' + n).value;
      var t = hidden('IDH_RULE_SELECTOR' + n).value;
      if (t === '' || t === 'Z-ALWAYS') compareEnabled(n, false, false);
    }
    var action = hidden('IDH_ACTION').value;
    select('IDS_ACTION').value = action;
    showParams(action);
  }

  function setOperator(op) {
    hidden('IDH_INTEROPERATOR').value = op === 'OR' ? 'OR' : 'AND';
    for (var n = 1; n <= 3; n++) byId('re_op_' + n).textContent = hidden('IDH_INTEROPERATOR').value;
  }

  function AppendCC_Email(address) {
    address = String(address || '').trim();
    if (!address) return;
    var p1 = byId('IDH_ACTION_PARA1');
    var items = p1.value.split(',').map(function (s) { return s.trim(); }).filter(function (s) { return s; });
    if (items.indexOf(address) >= 0) return;
    items.push(address);
    p1.value = items.join(',');
  }

  // ---- condition lines ------------------------------------------------------
  function lineEnabled(n, on) {
    ['IDS_RULE_SELECTOR', 'IDS_RULE_COMPARE'].forEach(function (p) { select(p + n).disabled = !on; });
    byId('IDH_RULE_KEYWORD' + n).disabled = !on;
  }

  function clearLine(n, alsoTiming) {
    if (alsoTiming) { select('IDS_CONDITION' + n).value = ''; hidden('IDH_CONDITION' + n).value = ''; }
    fillSelect(select('IDS_RULE_SELECTOR' + n), TESTS);
    select('IDS_RULE_SELECTOR' + n).classList.remove('re-locked');
    select('IDS_RULE_SELECTOR' + n).value = '';
    select('IDS_RULE_COMPARE' + n).value = '';
    byId('IDH_RULE_KEYWORD' + n).value = '';
    hidden('IDH_RULE_SELECTOR' + n).value = '';
    hidden('IDH_RULE_COMPARE' + n).value = '';
    lineEnabled(n, false);
  }

  function compareEnabled(n, on, clear) {
    var c = select('IDS_RULE_COMPARE' + n), k = byId('IDH_RULE_KEYWORD' + n);
    if (clear) { c.value = ''; k.value = ''; hidden('IDH_RULE_COMPARE' + n).value = ''; }
    c.disabled = !on;
    k.disabled = !on;
  }

  function narrowTests(n, timing) {
    var sel = select('IDS_RULE_SELECTOR' + n);
    if (timing === 'MSG_MV_SPECIFIC' && n === 1) {
      fillSelect(sel, TESTS.filter(function (r) { return r[0] === 'Z-FOLDER-NAME'; }));
      sel.classList.add('re-locked');
    } else if (sel.options.length !== TESTS.length) {
      fillSelect(sel, TESTS);
      sel.classList.remove('re-locked');
    }
  }

  function timingChanged(n) {
    var timing = select('IDS_CONDITION' + n).value;
    hidden('IDH_CONDITION' + n).value = timing;
    if (!timing) { clearLine(n, false); return; }
    lineEnabled(n, true);
    narrowTests(n, timing);
    if (timing === 'MSG_MV_SPECIFIC' && n === 1) {
      select('IDS_RULE_COMPARE1').value = 'EQUAL';
      hidden('IDH_RULE_COMPARE1').value = 'EQUAL';
    }
    testChanged(n);
  }

  function testChanged(n) {
    var t = select('IDS_RULE_SELECTOR' + n).value;
    hidden('IDH_RULE_SELECTOR' + n).value = t;
    if (t === '' || t === 'Z-ALWAYS') compareEnabled(n, false, true);
    else compareEnabled(n, true, false);
  }

  // ---- action ---------------------------------------------------------------
  function actionRow(code) {
    for (var i = 0; i < ACTIONS.length; i++) if (ACTIONS[i][0] === code) return ACTIONS[i];
    return ACTIONS[0];
  }

  function showParams(code) {
    var row = actionRow(code);
    for (var i = 1; i <= 3; i++) {
      var label = row[2][i - 1];
      byId('re_p' + i).style.display = label ? '' : 'none';
      // The labels' line breaks are written as "<br>": shown as breaks, the rest as text.
      var holder = byId('re_p' + i + '_label');
      holder.replaceChildren();
      String(label || '').split('<br>').forEach(function (part, k) {
        if (k) holder.appendChild(document.createElement('br'));
        holder.appendChild(document.createTextNode(part));
      });
    }
    byId('IDH_ACTION_PARA1').classList.toggle('re-wide', !!row[3]);
    byId('IDH_FUNCTION_PICK_CCUSER').style.display = row[4] ? '' : 'none';
  }

  function actionChanged() {
    var code = select('IDS_ACTION').value;
    hidden('IDH_ACTION').value = code;
    for (var i = 1; i <= 3; i++) byId('IDH_ACTION_PARA' + i).value = '';
    showParams(code);
  }

  // ---- checks ---------------------------------------------------------------
  function badName(v) { return v === '' || /["'%><:;\/\\|*?=]/.test(v) || v.indexOf('..') >= 0; }
  function badField(v) { return /["><;=]/.test(v); }

  function checkInputs() {
    var bad = false;
    var name = byId('IDH_RULENAME');
    name.classList.toggle('re-error', badName(name.value));
    bad = bad || badName(name.value);
    document.querySelectorAll('.re-check').forEach(function (e) {
      var b = badField(e.value);
      e.classList.toggle('re-error', b);
      bad = bad || b;
    });
    var ok = byId('re_ok');
    ok.disabled = bad;
    ok.title = bad ? T.illegal + T.cannotSave : '';
    return !bad;
  }

  function validAddress(a) {
    var parts = a.split('@');
    if (parts.length !== 2 || !parts[0] || !parts[1]) return false;
    var d = parts[1].split('.');
    return d.length >= 2 && d.every(function (x) { return x; });
  }

  function warnings() {
    var out = [];
    var op = hidden('IDH_INTEROPERATOR').value;
    var action = hidden('IDH_ACTION').value;
    var timings = [1, 2, 3, 4].map(function (n) { return hidden('IDH_CONDITION' + n).value; });
    if (op !== 'OR') {
      var first = '';
      timings.forEach(function (t) {
        if (!t) return;
        if (!first) first = t;
        else if (t !== first) out.push(T.andOrder);
      });
    }
    timings.forEach(function (t, i) {
      if (t && FORBIDDEN[t] && FORBIDDEN[t].indexOf(action) >= 0)
        out.push('Condition ' + (i + 1) + ' ' + T.timing + ' (' + t + '+' + action + ')');
    });
    if (timings.every(function (t) { return !t; })) out.push(T.allNone);
    var p = [1, 2, 3].map(function (i) { return byId('IDH_ACTION_PARA' + i).value.trim(); });
    if ((['ACT_FORW_MSG', 'ACT_MOVE_MSG', 'ACT_COPY_MSG', 'ACT_TAGS_MSG'].indexOf(action) >= 0 && !p[0]) ||
        (['ACT_MOVE_MSG_TO_OTHER', 'ACT_COPY_MSG_TO_OTHER'].indexOf(action) >= 0 && (!p[0] || !p[1])) ||
        (action === 'ACT_SMTP_ROUTING' && !p[0] && !p[1]))
      out.push(T.params);
    if (action === 'ACT_FORW_MSG')
      p[0].split(',').forEach(function (a) { if (a.trim() && !validAddress(a.trim())) out.push(T.email); });
    return out;
  }

  function okClicked() {
    if (!checkInputs()) return;
    var w = warnings();
    if (!w.length) { QOR_DIALOG.clickChannel('IDH_OKBUTTON_PS', ''); return; }
    QOR_ASK.confirm(w.join('\n\n') + '\n\n' + T.goOn, function () { QOR_DIALOG.clickChannel('IDH_OKBUTTON_PS', ''); });
  }

  [setLang, setRadios, setSelects, setOperator, AppendCC_Email].forEach(function (f) { QOR_DIALOG.register(f.name, f); });
  document.addEventListener('DOMContentLoaded', build);
  // Enter, Esc and F5 are swallowed before the page or the dialog frame
  // sees them (Esc does not close this editor).
  window.addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter' || ev.key === 'Escape' || ev.key === 'F5') {
      ev.preventDefault();
      ev.stopImmediatePropagation();
    }
  }, true);
})();
