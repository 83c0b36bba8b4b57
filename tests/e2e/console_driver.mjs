// Browser side of the console tests: drives Debian's chromium headless with
// playwright-core. Reads one JSON command per line on standard input and
// answers one JSON line each: {"ok": true, "value": ...} or {"ok": false,
// "error": "..."}. Runs until "close" or the end of its input.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qor-console-browser-'));
const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync',
              '--no-first-run', '--disable-quic'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.QOR_CHROMIUM || '/usr/bin/chromium',
  headless: true, args, viewport: { width: 1100, height: 760 },
});
const pages = new Map();
let nextPage = 1;
const seen = new Map();  // page id -> {dialogs, errors}
const netLogs = new Map();  // page id -> its last requests
const consoleErrors = new Map();  // page id -> error messages of the browser console (CSP refusals among them)

function page(id) {
  const p = pages.get(id);
  if (!p) throw new Error('no page ' + id);
  return p;
}

// A locator in the main page, or in the topmost dialog frame when `frame` is set.
function locate(cmd) {
  const p = page(cmd.page);
  if (cmd.frame) return p.frameLocator('#dialog_layer iframe').last().locator(cmd.selector);
  return p.locator(cmd.selector);
}

async function run(cmd) {
  // Generous: the whole suite runs the sanitizer build on every core at once,
  // and a console answer then takes seconds; a wait ends as soon as it is met.
  const timeout = cmd.timeout || 60000;
  switch (cmd.cmd) {
    case 'new_page': {
      const p = await context.newPage();
      const id = nextPage++;
      const log = { dialogs: [], errors: [], console: [] };
      p.on('dialog', async (d) => { log.dialogs.push(d.message()); if (log.accept) await d.accept(); else await d.dismiss(); });
      p.on('pageerror', (e) => log.errors.push(String(e)));
      // What the browser's console shows as errors (refused inline scripts, missing files), in every frame.
      p.on('console', (m) => { if (m.type() === 'error') log.console.push(m.text() + ' (' + (m.location().url || '') + ':' + m.location().lineNumber + ')'); });
      // The page's last requests and how each ended, for a test that failed
      // to say whether a click or a stream never left, never came back or failed.
      const net = [];
      const started = Date.now();
      const note = (r, what) => {
        let where = r.url();
        try { where = new URL(where).pathname; } catch (e) { /* kept whole */ }
        net.push(((Date.now() - started) / 1000).toFixed(1) + 's ' + r.method() + ' ' + where + ' ' + what);
        if (net.length > 40) net.shift();
      };
      p.on('request', (r) => note(r, 'sent'));
      p.on('requestfinished', (r) => r.response().then((a) => note(r, 'done ' + (a ? a.status() : '?')), () => note(r, 'done')));
      p.on('requestfailed', (r) => note(r, 'failed ' + ((r.failure() || {}).errorText || '')));
      netLogs.set(id, net);
      const messages = [];
      p.on('console', (m) => { if (m.type() === 'error') messages.push(m.text()); });
      consoleErrors.set(id, messages);
      pages.set(id, p);
      seen.set(id, log);
      return id;
    }
    case 'goto': {
      const r = await page(cmd.page).goto(cmd.url, { waitUntil: 'domcontentloaded', timeout });
      // A page that has already moved on (the launcher file's refresh) keeps no body.
      return { status: r ? r.status() : 0, text: r ? await r.text().catch(() => '') : '' };
    }
    case 'wait_connected': {
      // Polled from here: a predicate polled inside the page would need eval,
      // which the console's Content-Security-Policy refuses.
      const p = page(cmd.page);
      const deadline = Date.now() + timeout;
      while (Date.now() < deadline) {
        const doc = await p.evaluate(() => document.body && document.body.getAttribute('data-document')).catch(() => null);
        if (doc) return Number(doc);
        await new Promise((r) => setTimeout(r, 100));
      }
      // Where the page stands: its address and first words tell a page that
      // never loaded (the browser's error page) from one that ended itself.
      const where = await p.evaluate(() => location.href + ' | ' +
          (document.body ? document.body.innerText.slice(0, 300) : '(no body)')).catch((e) => String(e));
      const log = seen.get(cmd.page) || {};
      throw new Error('the page did not connect within ' + timeout + ' ms: ' + where +
                      ' | errors ' + JSON.stringify(log.errors || []) + ' | console ' + JSON.stringify(log.console || []) +
                      ' | requests ' + JSON.stringify(netLogs.get(cmd.page) || []));
    }
    case 'click':
      await locate(cmd).click({ timeout });
      return true;
    case 'dblclick':
      await locate(cmd).dblclick({ timeout });
      return true;
    case 'press':
      await page(cmd.page).keyboard.press(cmd.key);
      return true;
    case 'fill':
      await locate(cmd).fill(cmd.value, { timeout });
      return true;
    case 'select':
      await locate(cmd).selectOption(cmd.value, { timeout });
      return true;
    case 'text':
      return await locate(cmd).textContent({ timeout });
    case 'value':
      return await locate(cmd).inputValue({ timeout });
    case 'eval':
      // An expression evaluated in the main page (a condition a test waits for).
      return await page(cmd.page).evaluate(cmd.expr);
    case 'html':
      return await locate(cmd).innerHTML({ timeout });
    case 'value':
      return await locate(cmd).inputValue({ timeout });
    case 'disabled':
      return await locate(cmd).isDisabled({ timeout });
    case 'visible':
      return await locate(cmd).isVisible();
    case 'count':
      return await locate(cmd).count();
    case 'texts':
      // The text of every match, read in one step: a list the page is
      // refilling row by row is never read half old, half new.
      return await locate(cmd).allTextContents();
    case 'options':
      return await locate(cmd).locator('option').allTextContents();
    case 'wait_text': {
      const loc = locate(cmd);
      const deadline = Date.now() + timeout;
      let last = null;
      while (Date.now() < deadline) {
        try {
          last = (await loc.count()) ? await loc.first().textContent({ timeout: 1000 }) : null;
        } catch (e) {
          last = null;  // the frame is not there yet
        }
        if (last !== null && last.includes(cmd.contains)) return last;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error('timed out waiting for ' + JSON.stringify(cmd.contains) + ' in ' + cmd.selector + ', last ' + JSON.stringify(last));
    }
    case 'answer': {
      // The message box whose text holds `contains`: `button` inside that
      // box is clicked, then the answer waits until that very box is gone.
      // A box that is closing may still show the text the next one will,
      // and one that follows may take its place at once: only the box
      // itself tells that the answer was taken.
      const p = page(cmd.page);
      const deadline = Date.now() + timeout;
      let box = null, text = null, last = null;
      while (!box && Date.now() < deadline) {
        for (const b of await p.$$('#dialog_layer > .modal-frame')) {
          const t = await b.$eval('.prompt-text', (e) => e.textContent).catch(() => null);
          if (t !== null) last = t;
          if (t !== null && t.includes(cmd.contains)) { box = b; text = t; break; }
        }
        if (!box) await new Promise((r) => setTimeout(r, 100));
      }
      if (!box) throw new Error('timed out waiting for a message box holding ' + JSON.stringify(cmd.contains) + ', last ' + JSON.stringify(last));
      const button = await box.$(cmd.button || '#IDOK');
      if (!button) throw new Error('the message box holding ' + JSON.stringify(cmd.contains) + ' has no ' + cmd.button);
      await button.click({ timeout: Math.max(1000, deadline - Date.now()) });
      await box.waitForElementState('hidden', { timeout: Math.max(1000, deadline - Date.now()) });
      return text;
    }
    case 'wait_visible':
      await locate(cmd).first().waitFor({ state: cmd.hidden ? 'hidden' : 'visible', timeout });
      return true;
    case 'channel':
      // What a tab's page script does: write a click channel and click it.
      await page(cmd.page).evaluate(([id, datum]) => window.QOR_BRIDGE.clickChannel(id, datum), [cmd.id, cmd.data || '']);
      return true;
    case 'channel_download': {
      // A channel whose handler offers a download; the downloaded text.
      const p = page(cmd.page);
      const waiting = p.waitForEvent('download', { timeout });
      await p.evaluate(([id, datum]) => window.QOR_BRIDGE.clickChannel(id, datum), [cmd.id, cmd.data || '']);
      const d = await waiting;
      const file = await d.path();
      return { name: d.suggestedFilename(), text: fs.readFileSync(file, 'utf8') };
    }
    case 'upload':
      await locate(cmd).setInputFiles({ name: cmd.name, mimeType: 'text/plain', buffer: Buffer.from(cmd.text) }, { timeout });
      return true;
    case 'title':
      return await page(cmd.page).title();
    case 'net':
      return netLogs.get(cmd.page) || [];
    case 'log':
      return seen.get(cmd.page);
    case 'console_errors':
      return consoleErrors.get(cmd.page) || [];
    case 'accept_dialogs':
      // The page's own confirm() questions are answered OK from now on (or dismissed again).
      seen.get(cmd.page).accept = !!cmd.on;
      return true;
    case 'screenshot':
      await page(cmd.page).screenshot({ path: cmd.path, fullPage: true });
      return cmd.path;
    case 'close_page':
      await page(cmd.page).close();
      pages.delete(cmd.page);
      return true;
    default:
      throw new Error('unknown command ' + cmd.cmd);
  }
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  const cmd = JSON.parse(line);
  if (cmd.cmd === 'close') break;
  try {
    process.stdout.write(JSON.stringify({ ok: true, value: await run(cmd) }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ ok: false, error: String(e && e.message || e) }) + '\n');
  }
}
await context.close();
fs.rmSync(userDataDir, { recursive: true, force: true });
