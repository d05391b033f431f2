'use strict';
// The dashboard page in headless Chromium. By default the page is served by a fake API server
// started here (fake_api.js); with TARVO_DASHBOARD_URL and TARVO_DASHBOARD_TOKEN set, it is
// the running daemon's, and only the cases that need no steering of the server run.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, afterEach, before, describe, test } = require('node:test');
const { chromium } = require('playwright-core');

const { startFakeApi, emptyStats, blockEntry, newToken } = require('./fake_api');

// The page as the build writes it, with its chart library: web/dashboard.html alone lacks it.
const PAGE_FILE = process.env.TARVO_DASHBOARD_PAGE || path.resolve(__dirname, '../../build/src/dashboard/dashboard.html');
const CHROMIUM = process.env.TARVO_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = process.env.TARVO_ARTIFACTS_DIR || path.join(os.tmpdir(), 'tarvo-artifacts');
const REAL_URL = process.env.TARVO_DASHBOARD_URL || '';
const REAL_TOKEN = process.env.TARVO_DASHBOARD_TOKEN || '';
const REAL = REAL_URL !== '';
const FAKE_ONLY = REAL ? 'steers the fake API server' : false;
// A wait for a state, not a timed check: long enough for a machine the whole suite loads.
const WAIT_MS = 20_000;

const SESSION_EXPIRED = 'Session expired — TARVO may have restarted. Enter the new token.';
const DURATION_REFUSED = 'Duration must be a whole number of seconds (digits only; blank = permanent).';

let browser;
let open = [];  // per-test resources, released after each test

before(async () => {
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: scripts/install-deps installs chromium`);
  if (REAL) assert.match(REAL_TOKEN, /^[0-9a-f]{64}$/, 'TARVO_DASHBOARD_TOKEN must be the 64-hex session token');
  if (!REAL) assert.ok(fs.existsSync(PAGE_FILE), `${PAGE_FILE} is missing: build the project, or set TARVO_DASHBOARD_PAGE`);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'], headless: true });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
});

afterEach(async () => {
  const pending = open;
  open = [];
  for (const close of pending.reverse()) await close();
});

// Polls `probe` until it returns a truthy value; fails naming `what` after WAIT_MS.
async function until(what, probe) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A fresh browser context (its own session storage) on the page, with the fake server
// unless a real daemon is given. `requests` holds what the page sent, `problems` every
// console error and page error (a request the page's security policy refuses is one).
async function start({ viewport = { width: 1440, height: 1000 } } = {}) {
  const fake = REAL ? null : await startFakeApi(PAGE_FILE);
  if (fake) open.push(() => fake.close());
  const context = await browser.newContext({ viewport });
  open.push(() => context.close());
  const page = await context.newPage();
  const requests = [];
  const problems = [];
  page.on('request', (r) => requests.push(r));
  page.on('console', (m) => { if (m.type() === 'error' && !isExpectedFailure(m.text())) problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  const url = fake ? fake.url : REAL_URL;
  await page.goto(url + '/');
  const api = (p, method) => requests.filter((r) => new URL(r.url()).pathname === p && (!method || r.method() === method));
  return {
    fake, page, url, requests, problems, api,
    get token() { return fake ? fake.state.token : REAL_TOKEN; },
  };
}

// Chromium reports every non-2xx answer to a fetch on the console; those are the cases here.
function isExpectedFailure(text) {
  return /Failed to load resource|net::ERR_/.test(text);
}

async function text(page, selector) {
  return page.$eval(selector, (el) => el.textContent);
}

async function waitText(page, selector, expected) {
  await page.waitForFunction(([s, e]) => {
    const el = document.querySelector(s);
    return el !== null && el.textContent === e;
  }, [selector, expected], { timeout: WAIT_MS });
}

async function overlayVisible(page) {
  return page.$eval('#auth-overlay', (el) => el.classList.contains('visible') && getComputedStyle(el).display === 'flex');
}

async function login(h) {
  await h.page.fill('#token-input', h.token);
  await h.page.press('#token-input', 'Enter');
  try {
    await h.page.waitForFunction(() => !document.getElementById('auth-overlay').classList.contains('visible'), null, { timeout: WAIT_MS });
  } catch (e) {
    throw new Error(`the overlay stayed: "${await text(h.page, '#auth-error')}"`);
  }
}

let marker = 1000;
// Serves `stats` (with a fresh runtime_secs as a marker unless given) and waits until the page
// has rendered it.
async function show(h, stats) {
  const s = Object.assign(emptyStats(), { runtime_secs: ++marker }, stats);
  h.fake.state.stats = s;
  const shown = typeof s.runtime_secs === 'number' ? String(Math.round(s.runtime_secs)) : '—';
  await waitText(h.page, '#s-runtime', shown);
  return s;
}

function proc(pid, name, extra) {
  return Object.assign({ pid, name, packets: 10, bytes: 1000, blocked: 0, alerted: 0, unique_dsts: 1, protocol_cnt: 1 }, extra);
}

function entry(level, detail, extra) {
  return Object.assign({
    time: '14:03:07.123', level, src_ip: '10.0.0.5', dst_ip: '198.51.100.23', src_port: 51514,
    dst_port: 443, proto: 'TCP', process: 'curl', detail,
  }, extra);
}

const SAMPLE = {
  packet_count: 1_284_377, block_count: 1_532, alert_count: 87, pps: 412.6, avg_pps: 356.2, runtime_secs: 3605.4,
  heartbeat: '_________.-.-^-.__.-^|^-.-.__.-',
  top_procs: [
    proc(812, 'sshd', { packets: 48_210, bytes: 6_553_600, blocked: 12, alerted: 3, unique_dsts: 4, protocol_cnt: 2 }),
    proc(1204, 'nginx', { packets: 301_554, bytes: 402_653_184, alerted: 9, unique_dsts: 118, protocol_cnt: 1 }),
    proc(4411, '<b>x</b>', { packets: 1_500, bytes: 1_536, unique_dsts: 2 }),
    proc(2290, "O'Brien", { packets: 2_500_000, bytes: 3_221_225_472, unique_dsts: 31, protocol_cnt: 3 }),
    proc(77, 'systemd-resolve', { packets: 640, bytes: 80_112, unique_dsts: 2, protocol_cnt: 2 }),
  ],
  recent_logs: [
    entry('alert', 'rule=ssh-outbound', { process: 'sshd', dst_port: 22 }),
    entry('block', 'proc=sshd(812)', { process: 'sshd', src_ip: '203.0.113.9', dst_ip: '10.0.0.5', dst_port: 22 }),
    entry('threat', 'SYN_SCAN:48 ports in 3s', { src_ip: '198.51.100.23', dst_ip: 'local', src_port: 0, dst_port: 0, proto: 'DETECT', process: 'unknown' }),
    entry('block', 'a&amp;b <i>not markup</i>', { process: '<b>x</b>' }),
  ],
  recent_threats: [
    '[!] PORT_SCAN | src=203.0.113.77 | 22 ports probed',
    '[!!] SYN_SCAN | src=198.51.100.23 | 48 ports in 3s',
  ],
};

describe('authentication overlay', () => {
  test('a page without a token shows the overlay and sends no API request', async () => {
    const h = await start();
    assert.equal(await overlayVisible(h.page), true);
    assert.equal(await text(h.page, '#auth-error'), '');
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'token-input');
    assert.equal(await h.page.title(), 'TARVO — Network Defence Dashboard');
    assert.equal(h.requests.filter((r) => new URL(r.url()).pathname.startsWith('/api/')).length, 0);
    await h.page.screenshot({ path: path.join(ARTIFACTS, 'dashboard-login.png') });
    assert.deepEqual(h.problems, []);
  });

  test('malformed tokens are refused in the browser without a request', async () => {
    const h = await start();
    const good = 'ab'.repeat(32);
    const cases = [
      ['empty', '', 'Token cannot be empty.'],
      ['blanks only', '   ', 'Token cannot be empty.'],
      ['63 characters', good.slice(1), 'Token must be 64 hex characters.'],
      ['65 characters', good + 'a', 'Token must be 64 hex characters.'],
      ['upper-case hex', good.slice(2) + 'AB', 'Token must be lowercase hex.'],
      ['not hex', good.slice(2) + 'zz', 'Token must be lowercase hex.'],
      ['inner space', good.slice(2) + ' a', 'Token must be lowercase hex.'],
    ];
    for (const [name, input, message] of cases) {
      await h.page.fill('#token-input', input);
      await h.page.click('#auth-submit');
      assert.equal(await text(h.page, '#auth-error'), message, name);
    }
    assert.equal(h.api('/api/status').length, 0);
    assert.equal(await overlayVisible(h.page), true);
  });

  test('a wrong token is reported and not stored; the right one is stored and starts polling', async () => {
    const h = await start();
    const wrong = newToken();
    await h.page.fill('#token-input', wrong);
    await h.page.click('#auth-submit');
    await waitText(h.page, '#auth-error', 'Invalid token — check the startup banner.');
    assert.equal(await h.api('/api/status')[0].headerValue('authorization'), `Bearer ${wrong}`);
    assert.equal(await h.page.evaluate(() => sessionStorage.getItem('tarvo_tok')), null);
    assert.equal(await overlayVisible(h.page), true);

    // Blanks around a pasted token are trimmed away.
    await h.page.fill('#token-input', `  ${h.token}\t`);
    await h.page.press('#token-input', 'Enter');
    await until('the overlay to close', async () => !(await overlayVisible(h.page)));
    assert.equal(await h.page.evaluate(() => sessionStorage.getItem('tarvo_tok')), h.token);
    await until('a stats poll', () => h.api('/api/stats').length > 0);
    assert.equal(await h.api('/api/stats')[0].headerValue('authorization'), `Bearer ${h.token}`);
    await reloadKeepsSession(h);
  });

  test('verification in progress, server error and connection failure', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    let release;
    const held = new Promise((r) => { release = r; });
    await h.page.route('**/api/status', async (route) => { await held; await route.continue(); });
    await h.page.fill('#token-input', h.token);
    await h.page.click('#auth-submit');
    await waitText(h.page, '#auth-error', 'Verifying...');
    release();
    await until('the overlay to close', async () => !(await overlayVisible(h.page)));
    await h.page.unroute('**/api/status');
    await h.page.evaluate(() => sessionStorage.clear());
    await h.page.reload();

    h.fake.state.statusCode = 503;
    await h.page.fill('#token-input', h.token);
    await h.page.click('#auth-submit');
    await waitText(h.page, '#auth-error', 'Server error (503) — try again.');
    h.fake.state.statusCode = 200;
    h.fake.state.down = true;
    await h.page.click('#auth-submit');
    await waitText(h.page, '#auth-error', 'Connection failed — is TARVO running?');
    assert.equal(await overlayVisible(h.page), true);
    assert.equal(await h.page.evaluate(() => sessionStorage.getItem('tarvo_tok')), null);
  });

  test('a stored token the daemon rejects brings back the overlay on the first poll', async () => {
    const h = await start();
    await h.page.evaluate((t) => sessionStorage.setItem('tarvo_tok', t), newToken());
    await h.page.reload();
    await waitText(h.page, '#auth-error', SESSION_EXPIRED);
    assert.equal(await overlayVisible(h.page), true);
    assert.equal(await h.page.evaluate(() => sessionStorage.getItem('tarvo_tok')), null);
    assert.equal(h.api('/api/stats').length, 1);
  });
});

// After a reload the tab's stored token is used at once, without the overlay.
async function reloadKeepsSession(h) {
  const before = h.api('/api/stats').length;
  await h.page.reload();
  await until('a poll after the reload', () => h.api('/api/stats').length > before);
  assert.equal(await overlayVisible(h.page), false);
}

describe('polling and rendering', () => {
  test('polls about once a second and renders counters, rates and the heartbeat', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    await show(h, SAMPLE);
    const shown = {};
    for (const id of ['s-packets', 's-pps', 's-blocked', 's-alerts', 's-avgpps', 's-runtime', 'heartbeat']) {
      shown[id] = await text(h.page, `#${id}`);
    }
    assert.deepEqual(shown, {
      's-packets': '1.28M', 's-pps': '413', 's-blocked': '1.5K', 's-alerts': '87', 's-avgpps': '356',
      's-runtime': '3605', heartbeat: SAMPLE.heartbeat,
    });
    assert.match(await text(h.page, '#last-update'), /^Updated \S/);

    // Absent rates and counters show a dash; an empty heartbeat 30 underscores.
    await show(h, { packet_count: undefined, pps: undefined, avg_pps: null, runtime_secs: undefined, heartbeat: '' });
    assert.equal(await text(h.page, '#s-packets'), '—');
    assert.equal(await text(h.page, '#s-pps'), '—');
    assert.equal(await text(h.page, '#s-avgpps'), '—');
    assert.equal(await text(h.page, '#heartbeat'), '_'.repeat(30));

    const first = h.fake.sent('/api/stats').length;
    await until('three more polls', () => h.fake.sent('/api/stats').length >= first + 3);
    const times = h.fake.sent('/api/stats').slice(first).map((r) => r.at);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    // Not faster than once a second, with room for requests that reach the server late.
    assert.ok(gaps.every((g) => g >= 700), `gaps between polls: ${gaps}`);
    for (const r of h.fake.sent('/api/stats')) assert.equal(r.authorization, `Bearer ${h.token}`);
    assert.deepEqual(h.problems, []);
  });

  test('count and byte formats', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    // packets, bytes -> the two cells as shown
    const cases = [
      [0, 0, '0', '0 B'],
      [999, 1023, '999', '1023 B'],
      [1000, 1024, '1.0K', '1.0 KB'],
      [1500, 1536, '1.5K', '1.5 KB'],
      [2_500_000, 2.5 * 1048576, '2.50M', '2.50 MB'],
      [3_000_000_000, 3 * 1073741824, '3.00B', '3.00 GB'],
      [undefined, undefined, '—', '—'],
    ];
    await show(h, { top_procs: cases.map(([packets, bytes], i) => proc(100 + i, `p${i}`, { packets, bytes })) });
    const rows = await h.page.$$eval('#proc-tbody tr', (trs) => trs.map((tr) => [tr.cells[2].textContent, tr.cells[3].textContent]));
    assert.deepEqual(rows, cases.map(([, , p, b]) => [p, b]));
  });

  test('process rows are kept per pid across polls and only changed cells are written', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    const rowsOf = () => h.page.$$eval('#proc-tbody tr', (trs) => trs.map((tr) => ({
      pid: tr.cells[0].textContent, tag: tr.__tag === undefined ? null : tr.__tag, cls: tr.className,
      cells: Array.from(tr.cells, (c) => [c.textContent, c.className]),
    })));

    await show(h, { top_procs: [] });
    let rows = await rowsOf();
    assert.equal(rows.length, 1);
    assert.equal(rows[0].cls, 'proc-placeholder');
    assert.deepEqual(rows[0].cells, [['No process data yet.', 'dim']]);
    assert.equal(await h.page.$eval('#proc-tbody td', (td) => td.colSpan), 8);

    const a = proc(11, 'alpha', { blocked: 2, alerted: 0 });
    const b = proc(22, 'beta', { alerted: 5 });
    const c = proc(33, 'gamma');
    await show(h, { top_procs: [a, b, c] });
    rows = await rowsOf();
    assert.deepEqual(rows.map((r) => r.pid), ['11', '22', '33']);
    assert.deepEqual(rows[0].cells, [
      ['11', 'dim'], ['alpha', ''], ['10', 'cyan'], ['1000 B', 'dim'], ['2', 'red'], ['0', 'dim'], ['1', 'dim'], ['1', 'dim'],
    ]);
    assert.deepEqual(rows[1].cells.slice(4, 6), [['0', 'dim'], ['5', 'yellow']]);

    // Tag each row element, then watch every change made inside the table body.
    await h.page.evaluate(() => {
      for (const tr of document.getElementById('proc-tbody').rows) tr.__tag = tr.cells[0].textContent;
      window.__mutations = [];
      new MutationObserver((list) => window.__mutations.push(...list.map((m) => m.type)))
        .observe(document.getElementById('proc-tbody'), { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await show(h, { top_procs: [a, b, c] });
    assert.deepEqual(await h.page.evaluate(() => window.__mutations), [], 'an unchanged poll wrote to the table');

    // A new order, one process gone, one new, one count changed.
    const d = proc(44, 'delta');
    await show(h, { top_procs: [c, Object.assign({}, a, { packets: 1500 }), d] });
    rows = await rowsOf();
    assert.deepEqual(rows.map((r) => [r.pid, r.tag]), [['33', '33'], ['11', '11'], ['44', null]]);
    assert.equal(rows[1].cells[2][0], '1.5K');
    // The moved row is one remove and one insert; the changed cell one text write.
    const kinds = await h.page.evaluate(() => window.__mutations);
    assert.ok(kinds.length <= 8, `too many writes for the change: ${kinds}`);

    await show(h, { top_procs: [] });
    rows = await rowsOf();
    assert.deepEqual(rows.map((r) => r.cls), ['proc-placeholder']);
    await show(h, { top_procs: [b] });
    rows = await rowsOf();
    assert.deepEqual(rows.map((r) => [r.pid, r.cls]), [['22', '']]);
  });

  test('the event ring lists newest first with level colours; the threat feed likewise', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    assert.equal(await text(h.page, '#log-ring'), 'Waiting for events...');
    assert.equal(await text(h.page, '#threat-ring'), 'No threats detected yet.');
    await login(h);
    await show(h, {});
    assert.equal(await text(h.page, '#log-ring'), 'No security events yet.');
    assert.equal(await text(h.page, '#threat-ring'), 'No threats detected yet.');

    const logs = [
      entry('block', 'oldest'),
      entry('alert', 'a'),
      entry('threat', 't', { src_port: undefined, dst_port: null }),
      entry('normal', 'allow'),
      entry('error', 'e'),
      entry('mystery', 'newest'),
    ];
    await show(h, { recent_logs: logs, recent_threats: ['first', 'second'] });
    const rows = await h.page.$$eval('#log-ring .log-row', (rs) => rs.map((r) => Array.from(r.children, (s) => [s.textContent, s.className])));
    assert.deepEqual(rows.map((r) => r[8][0]), ['newest', 'e', 'allow', 't', 'a', 'oldest']);
    assert.deepEqual(rows.map((r) => r[1]), [
      ['MYSTERY', ''], ['ERROR', 'lvl-error'], ['NORMAL', 'lvl-normal'], ['THREAT', 'lvl-threat'], ['ALERT', 'lvl-alert'], ['BLOCK', 'lvl-block'],
    ]);
    assert.deepEqual(rows[3].slice(4, 6), [['0', 'dim'], ['0', 'dim']]);
    assert.deepEqual(rows[5], [
      ['14:03:07.123', 'dim'], ['BLOCK', 'lvl-block'], ['10.0.0.5', ''], ['198.51.100.23', ''], ['51514', 'dim'],
      ['443', 'dim'], ['TCP', 'dim'], ['curl', 'cyan'], ['oldest', 'dim'],
    ]);
    const colours = await h.page.$$eval('#log-ring .log-row span:nth-child(2)', (ss) => ss.map((s) => [getComputedStyle(s).color, getComputedStyle(s).opacity]));
    assert.deepEqual(colours.slice(1, 6), [
      ['rgb(255, 51, 85)', '0.7'], ['rgb(90, 112, 144)', '1'], ['rgb(204, 68, 255)', '1'], ['rgb(255, 204, 0)', '1'], ['rgb(255, 51, 85)', '1'],
    ]);
    const threats = await h.page.$$eval('#threat-ring > div', (ds) => ds.map((d) => [d.textContent, getComputedStyle(d).color]));
    assert.deepEqual(threats, [['second', 'rgb(204, 68, 255)'], ['first', 'rgb(204, 68, 255)']]);
  });

  test('a full ring shows the newest events and keeps a position the operator scrolled to', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    const logs = Array.from({ length: 50 }, (_, i) => entry('block', `event ${i}`));
    await show(h, { recent_logs: logs });
    const ring = () => h.page.$eval('#log-ring', (r) => ({ top: r.scrollTop, max: r.scrollHeight - r.clientHeight }));
    assert.ok((await ring()).max > 300, 'the ring must overflow for this case');
    assert.equal((await ring()).top, 0);
    assert.equal(await h.page.$eval('#log-ring .log-row span:last-child', (s) => s.textContent), 'event 49');

    await show(h, { recent_logs: logs.slice(1).concat([entry('block', 'event 50')]) });
    assert.equal((await ring()).top, 0, 'a ring read at its newest end follows new events');

    await h.page.$eval('#log-ring', (r) => { r.scrollTop = 300; });
    await show(h, { recent_logs: logs.slice(2).concat([entry('block', 'event 50'), entry('block', 'event 51')]) });
    assert.equal((await ring()).top, 300, 'the operator\'s position was lost');
    await h.page.$eval('#log-ring', (r) => { r.scrollTop = r.scrollHeight; });
    const bottom = (await ring()).max;
    await show(h, { recent_logs: logs });
    assert.equal((await ring()).top, bottom, 'a ring scrolled to the oldest end is pulled away');
  });

  test('daemon texts are shown literally, escaped exactly once', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    const hostile = [
      '<b>x</b>', 'a&amp;b', "O'Brien", '"quoted" & <i>', '<img src=x onerror="window.__pwned=1">',
      '&lt;script&gt;', "'><script>window.__pwned=2</script>",
    ];
    await show(h, {
      top_procs: hostile.map((name, i) => proc(500 + i, name)),
      recent_logs: hostile.map((s) => entry('block', s, { process: s, src_ip: s, proto: s, time: s })),
      recent_threats: hostile,
      heartbeat: '<b>_</b>',
    });
    const names = await h.page.$$eval('#proc-tbody tr', (trs) => trs.map((tr) => tr.cells[1].textContent));
    assert.deepEqual(names, hostile);
    const logCells = await h.page.$$eval('#log-ring .log-row', (rs) => rs.map((r) => [0, 2, 6, 7, 8].map((i) => r.children[i].textContent)));
    assert.deepEqual(logCells, hostile.slice().reverse().map((s) => [s, s, s, s, s]));
    assert.deepEqual(await h.page.$$eval('#threat-ring > div', (ds) => ds.map((d) => d.textContent)), hostile.slice().reverse());
    assert.equal(await text(h.page, '#heartbeat'), '<b>_</b>');
    // What the operator sees, not only the DOM text.
    const seen = await h.page.$eval('#proc-tbody', (t) => t.innerText);
    for (const s of ['<b>x</b>', 'a&amp;b', "O'Brien"]) assert.ok(seen.includes(s), `${s} not shown as is`);
    const injected = await h.page.$$eval('#proc-tbody *, #log-ring *, #threat-ring *, #heartbeat *',
      (els) => els.filter((e) => !['TR', 'TD', 'DIV', 'SPAN'].includes(e.tagName)).map((e) => e.tagName));
    assert.deepEqual(injected, []);
    assert.equal(await h.page.evaluate(() => window.__pwned), undefined);
  });

  test('a lost connection is shown and the page recovers; rate-limited polls are ignored', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    await show(h, SAMPLE);
    h.fake.state.down = true;
    await waitText(h.page, '#last-update', 'Connection lost — retrying...');
    assert.equal(await text(h.page, '#s-packets'), '1.28M', 'the last data stays');
    h.fake.state.down = false;
    await show(h, { packet_count: 5 });
    assert.match(await text(h.page, '#last-update'), /^Updated /);

    // Out of read budget: polls get 429, which changes nothing on the page.
    h.fake.state.readBudget = 0;
    h.fake.state.stats = Object.assign(emptyStats(), { packet_count: 77 });
    const n = h.fake.sent('/api/stats').length;
    await until('two rate-limited polls', () => h.fake.sent('/api/stats').length >= n + 2);
    assert.equal(await text(h.page, '#s-packets'), '5');
    assert.equal(await overlayVisible(h.page), false);
  });

  test('a token rejected while polling stops polling and asks for the new token', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    await show(h, SAMPLE);
    h.fake.rotateToken();
    await waitText(h.page, '#auth-error', SESSION_EXPIRED);
    assert.equal(await overlayVisible(h.page), true);
    assert.equal(await h.page.evaluate(() => sessionStorage.getItem('tarvo_tok')), null);
    // No poll goes out with the old token once it was refused.
    const polls = h.fake.sent('/api/stats').length;
    await h.page.waitForTimeout(2500);
    assert.equal(h.fake.sent('/api/stats').length, polls, 'polling went on after the 401');

    await login(h);
    await show(h, { packet_count: 3 });
    assert.equal(h.fake.sent('/api/stats').at(-1).authorization, `Bearer ${h.fake.state.token}`);
  });

  // A read of the slow poll, and a block sent by the operator, each held by the server until
  // the page has logged in again with the new token.
  for (const [path, send] of [
    ['/api/history', async () => {}],
    ['/api/block', async (h) => { await h.page.fill('#ip-input', '192.0.2.44'); await h.page.click('#block-btn'); }],
  ]) {
    test(`a refusal of the old token on ${path} that arrives after the new login leaves the new session alone`, { skip: FAKE_ONLY }, async () => {
      const h = await start();
      h.fake.state.hold.add(path);
      await login(h);
      await send(h);
      await until(`a request on ${path} to be held`, () => h.fake.heldCount() === 1);
      const old = h.token;
      h.fake.rotateToken();
      await waitText(h.page, '#auth-error', SESSION_EXPIRED);
      // Released at once: the page gives up on a read after five seconds.
      await login(h);
      h.fake.state.hold.clear();
      assert.equal(h.fake.releaseHeld(), 1, 'the page gave up on the held request before it was answered');
      await until('the old request answered', () => h.fake.sent(path).length === 1);
      assert.equal(h.fake.sent(path)[0].authorization, `Bearer ${old}`);
      await show(h, { packet_count: 5 });
      assert.equal(await overlayVisible(h.page), false);
      assert.equal(await h.page.evaluate(() => sessionStorage.getItem('tarvo_tok')), h.fake.state.token);
      assert.equal(h.fake.state.blocked.size, 0);
      if (path === '/api/block') {
        await waitText(h.page, '#block-result', '[!] Sent before the new token; send it again.');
      }
    });
  }
});

describe('block and unblock form', () => {
  async function act(h, button, ip, duration) {
    await h.page.fill('#ip-input', ip);
    if (duration !== undefined) await h.page.fill('#dur-input', duration);
    await h.page.$eval('#block-result', (el) => { el.textContent = ''; });
    await h.page.click(button);
    await until('a result', async () => (await text(h.page, '#block-result')) !== '');
    return h.page.$eval('#block-result', (el) => [el.textContent, getComputedStyle(el).color]);
  }
  const GREEN = 'rgb(0, 255, 136)';
  const RED = 'rgb(255, 51, 85)';
  const YELLOW = 'rgb(255, 204, 0)';

  test('a duration that is not plain digits is refused without a request', async () => {
    const h = await start();
    await login(h);
    for (const bad of ['10m', '1e5', '-1', '1.5', '0x10', '1 0', '+5', '٣', '99999999999999999999']) {
      assert.deepEqual(await act(h, '#block-btn', '192.0.2.10', bad), [DURATION_REFUSED, YELLOW], bad);
    }
    assert.equal(h.api('/api/block').length, 0);
    // The field is ignored by unblock.
    await act(h, '#unblock-btn', '192.0.2.10', '10m');
    assert.equal(h.api('/api/unblock').length, 1);
  });

  test('an empty address is refused without a request', async () => {
    const h = await start();
    await login(h);
    assert.deepEqual(await act(h, '#block-btn', '  ', ''), ['Enter an IP address.', YELLOW]);
    assert.deepEqual(await act(h, '#unblock-btn', '', ''), ['Enter an IP address.', YELLOW]);
    assert.equal(h.api('/api/block').length + h.api('/api/unblock').length, 0);
  });

  test('block and unblock send the JSON body with the bearer header and show the reply', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    // duration field -> duration_secs sent (absent: a permanent block)
    const cases = [['', undefined], ['0', 0], ['3600', 3600], [' 60 ', 60], ['007', 7]];
    for (const [i, [field, sent]] of cases.entries()) {
      const ip = `192.0.2.${20 + i}`;
      const [message, colour] = await act(h, '#block-btn', ` ${ip} `, field);
      assert.match(message, new RegExp(`^\\[OK\\] ${ip.replace(/\./g, '\\.')} blocked \\(rule: tarvo-block-\\d+\\)$`));
      assert.equal(colour, GREEN);
      const got = h.fake.sent('/api/block', 'POST').at(-1);
      assert.deepEqual(JSON.parse(got.body), sent === undefined ? { ip } : { ip, duration_secs: sent }, `field ${JSON.stringify(field)}`);
      assert.equal(got.authorization, `Bearer ${h.token}`);
      assert.match(got.contentType, /^application\/json/);
    }
    assert.deepEqual(await act(h, '#unblock-btn', '192.0.2.20', '5'), ['[OK] 192.0.2.20 unblocked', GREEN]);
    assert.deepEqual(JSON.parse(h.fake.sent('/api/unblock', 'POST').at(-1).body), { ip: '192.0.2.20' });
    assert.deepEqual(await act(h, '#unblock-btn', '192.0.2.20', ''), ['[!] 192.0.2.20 not in block list', RED]);
    assert.deepEqual(h.problems, []);
  });

  test('block and unblock against the daemon', { skip: REAL ? false : 'runs against a real daemon' }, async () => {
    const h = await start();
    await login(h);
    const [blocked, c1] = await act(h, '#block-btn', '192.0.2.99', '60');
    assert.match(blocked, /^\[OK\] 192\.0\.2\.99 blocked \(rule: .+\)$/);
    assert.equal(c1, GREEN);
    assert.deepEqual(await act(h, '#unblock-btn', '192.0.2.99', ''), ['[OK] 192.0.2.99 unblocked', GREEN]);
    const sent = h.api('/api/block', 'POST')[0];
    assert.deepEqual(JSON.parse(sent.postData()), { ip: '192.0.2.99', duration_secs: 60 });
    assert.equal(await sent.headerValue('authorization'), `Bearer ${h.token}`);
  });

  test('rate limiting, an expired token and a lost connection', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    h.fake.state.writeBudget = 0;
    assert.deepEqual(await act(h, '#block-btn', '192.0.2.30', ''), ['[!] Rate limited — slow down.', RED]);
    assert.equal(h.fake.state.blocked.size, 0);
    h.fake.state.writeBudget = 30;

    h.fake.state.down = true;
    const [lost, colour] = await act(h, '#block-btn', '192.0.2.31', '');
    assert.match(lost, /^\[!\] \S/);
    assert.equal(colour, RED);
    h.fake.state.down = false;

    // A framework rejection is plain text, not JSON.
    await h.page.fill('#ip-input', '192.0.2.32');
    await h.page.route('**/api/block', (route) => route.continue({ postData: '{"ip":7}' }));
    assert.deepEqual(await act(h, '#block-btn', '192.0.2.32', ''), ['[!] Server error (422)', RED]);
    await h.page.unroute('**/api/block');

    // Polls are cut off here, so the 401 the page sees is the block's.
    for (const p of ['**/api/stats', '**/api/blocks', '**/api/history']) await h.page.route(p, (route) => route.abort());
    await h.page.$eval('#block-result', (el) => { el.textContent = 'previous'; });
    h.fake.rotateToken();
    await h.page.fill('#ip-input', '192.0.2.33');
    await h.page.click('#block-btn');
    await until('the overlay', () => overlayVisible(h.page));
    assert.equal(await text(h.page, '#auth-error'), 'Session expired.');
    assert.equal(await text(h.page, '#block-result'), 'previous');
    assert.equal(await h.page.evaluate(() => sessionStorage.getItem('tarvo_tok')), null);
    const polls = h.api('/api/stats').length;
    await h.page.waitForTimeout(2500);
    assert.equal(h.api('/api/stats').length, polls, 'polling went on after the 401');
  });
});

// Pixels of the chart's canvas near `rgb` and opaque: the drawn line or bar outlines.
async function pixels(h, id, rgb) {
  return h.page.evaluate(([id, rgb]) => {
    const c = document.querySelector(`#${id} canvas`);
    if (!c) return -1;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] > 200 && Math.abs(d[i] - rgb[0]) < 40 && Math.abs(d[i + 1] - rgb[1]) < 40 && Math.abs(d[i + 2] - rgb[2]) < 40) n++;
    }
    return n;
  }, [id, rgb]);
}
const CYAN = [0, 212, 255];
const RED = [255, 51, 85];

describe('kernel blocks and the hour\'s charts', () => {
  const rowsOf = (h) => h.page.$$eval('#blocks-tbody tr[data-ip]', (trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
  const HOSTILE = '<img src=x onerror="window.__pwned=1">SYN_SCAN</td><td>';

  test('the block list shows address, origin, reason and time left, every text literal', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    await until('the empty list', async () => (await text(h.page, '#blocks-tbody')) === 'No kernel address blocks.');
    // seconds_left -> what the cell may show while the seconds run
    const cases = [
      [blockEntry('203.0.113.5'), ['permanent']],
      [blockEntry('198.51.100.23', { origin: 'Auto', reason: 'SYN_SCAN', secondsLeft: 3725 }), ['1h 02m']],
      [blockEntry('198.51.100.24', { origin: 'Auto', reason: HOSTILE, secondsLeft: 605 }), ['10m 05s', '10m 04s', '10m 03s']],
      [blockEntry('2001:db8::7', { origin: 'ProcessBlock { pid: 4242, name: "<b>nc</b>", exe: "/usr/bin/nc" }', reason: 'manual', secondsLeft: 45 }), ['45s', '44s', '43s']],
      [blockEntry('192.0.2.77', { secondsLeft: 0 }), ['expired']],
      [blockEntry('198.51.100.25', { origin: 'Fleet', originHost: '<i>web2</i>', reason: 'SYN_SCAN', secondsLeft: 120 }), ['2m 00s', '1m 59s', '1m 58s']],
    ];
    for (const [entry] of cases) h.fake.state.blocked.set(entry.ip, entry);
    const rows = await until('the rows', async () => { const r = await rowsOf(h); return r.length === cases.length && r; });
    for (const [i, [entry, shown]] of cases.entries()) {
      const origin = entry.origin_host === undefined ? entry.origin : `${entry.origin} (${entry.origin_host})`;
      assert.deepEqual(rows[i].slice(0, 3), [entry.ip, origin, entry.reason], entry.ip);
      assert.ok(shown.includes(rows[i][3]), `${entry.ip}: time left ${rows[i][3]}`);
      assert.equal(rows[i][4], 'UNBLOCK');
    }
    const injected = await h.page.$$eval('#blocks-tbody *', (els) => els.filter((e) => !['TR', 'TD', 'BUTTON'].includes(e.tagName)).map((e) => e.tagName));
    assert.deepEqual(injected, []);
    assert.equal(await h.page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(h.problems, []);
    for (const r of h.fake.sent('/api/blocks')) assert.equal(r.authorization, `Bearer ${h.token}`);
  });

  test('the unblock button posts the address with the token and the row goes', async () => {
    const h = await start();
    await login(h);
    // Two blocks through the API itself, so that this runs against the daemon too.
    for (const ip of ['192.0.2.97', '192.0.2.98']) {
      const res = await h.page.evaluate(async ([ip, token]) => {
        const r = await fetch('/api/block', { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token }, body: JSON.stringify({ ip, duration_secs: 120 }) });
        return r.json();
      }, [ip, h.token]);
      assert.equal(res.success, true, JSON.stringify(res));
    }
    const ips = async () => (await rowsOf(h)).map((r) => r[0]);
    await until('both rows', async () => { const l = await ips(); return l.includes('192.0.2.97') && l.includes('192.0.2.98'); });
    const row = (await rowsOf(h)).find((r) => r[0] === '192.0.2.98');
    assert.equal(row[1], 'Manual');
    assert.equal(row[2], 'timed-block-120s');
    assert.match(row[3], /^(2m 00s|1m 5\ds)$/);

    // Rows are kept per address across reads: the button under the pointer stays.
    await h.page.$eval('#blocks-tbody tr[data-ip="192.0.2.97"]', (tr) => { tr.__tag = 'kept'; });
    await h.page.click('#blocks-tbody tr[data-ip="192.0.2.98"] button');
    await waitText(h.page, '#blocks-result', '[OK] 192.0.2.98 unblocked');
    await until('the row to go', async () => !(await ips()).includes('192.0.2.98'));
    assert.ok((await ips()).includes('192.0.2.97'), 'the other block stays listed');
    assert.equal(await h.page.$eval('#blocks-tbody tr[data-ip="192.0.2.97"]', (tr) => tr.__tag), 'kept');
    const sent = h.api('/api/unblock', 'POST');
    assert.equal(sent.length, 1);
    assert.deepEqual(JSON.parse(sent[0].postData()), { ip: '192.0.2.98' });
    assert.equal(await sent[0].headerValue('authorization'), `Bearer ${h.token}`);
    assert.match(await sent[0].headerValue('content-type'), /^application\/json/);
    assert.equal(await h.page.$eval('#blocks-result', (el) => getComputedStyle(el).color), 'rgb(0, 255, 136)');

    // Clean up on a real daemon; the fake one goes with the test.
    await h.page.click('#blocks-tbody tr[data-ip="192.0.2.97"] button');
    await until('the list to empty', async () => !(await ips()).includes('192.0.2.97'));
  });


  test('the charts draw the packet rate and the blocks per minute from the history', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    // An empty history gives the charts their axes and no series to draw.
    await until('the charts', async () => (await pixels(h, 'chart-pps', CYAN)) >= 0 && (await pixels(h, 'chart-blocks', RED)) >= 0);
    assert.equal(await pixels(h, 'chart-pps', CYAN), 0);
    assert.equal(await pixels(h, 'chart-blocks', RED), 0);

    const last = Math.floor(Date.now() / 1000);
    h.fake.state.history = {
      last, minute_offset: 17,
      pps: Array.from({ length: 900 }, (_, i) => Math.round(400 + 300 * Math.sin(i / 40))),
      blocks_per_minute: [0, 3, 0, 8, 1, 0, 12, 4, 0, 2, 5, 0, 7, 1, 9],
    };
    await until('the packet rate drawn', async () => (await pixels(h, 'chart-pps', CYAN)) > 200);
    await until('the bars drawn', async () => (await pixels(h, 'chart-blocks', RED)) > 50);
    for (const r of h.fake.sent('/api/history')) assert.equal(r.authorization, `Bearer ${h.token}`);
    await h.page.screenshot({ path: path.join(ARTIFACTS, 'dashboard-charts.png'), fullPage: true });

    // Back to an empty hour: the drawn series go.
    h.fake.state.history = { last: null, minute_offset: 0, pps: [], blocks_per_minute: [] };
    await until('the series cleared', async () => (await pixels(h, 'chart-pps', CYAN)) === 0);
    assert.deepEqual(h.problems, []);
  });

  test('the daemon samples the hour\'s history and counts its kernel blocks', { skip: REAL ? false : 'runs against a real daemon' }, async () => {
    const h = await start();
    await login(h);
    const history = () => h.page.evaluate(async (token) => {
      const r = await fetch('/api/history', { headers: { Authorization: 'Bearer ' + token } });
      return r.json();
    }, h.token);
    const post = (kind, body) => h.page.evaluate(async ([kind, body, token]) => {
      const r = await fetch('/api/' + kind, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token }, body: JSON.stringify(body) });
      return r.json();
    }, [kind, body, h.token]);
    // Read once a second at most: the reads share the page's budget.
    async function wait(what, probe) {
      const deadline = Date.now() + WAIT_MS;
      for (;;) {
        const hist = await history();
        if (probe(hist)) return hist;
        if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}: ${JSON.stringify(hist).slice(0, 300)}`);
        await new Promise((r) => setTimeout(r, 1000));
      }
    }
    const sum = (list) => list.reduce((a, b) => a + b, 0);
    const before = await wait('two samples', (x) => Number.isInteger(x.last) && x.pps.length >= 2);
    assert.ok(Math.abs(before.last - Date.now() / 1000) < 5, `last sample at ${before.last}`);
    assert.ok(before.pps.every((v) => Number.isInteger(v) && v >= 0));
    assert.ok(before.minute_offset >= 0 && before.minute_offset < 60);
    assert.equal(before.blocks_per_minute.length >= 1 && before.blocks_per_minute.length <= 60, true);

    assert.equal((await post('block', { ip: '192.0.2.96', duration_secs: 60 })).success, true);
    await wait('the block counted', (x) => sum(x.blocks_per_minute) >= sum(before.blocks_per_minute) + 1);
    assert.equal((await post('unblock', { ip: '192.0.2.96' })).success, true);
    await until('the packet chart', () => h.page.$('#chart-pps canvas'));
    assert.deepEqual(h.problems, []);
  });

  test('the slow reads stay in the read budget and stop with the session', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    await until('two reads of each', () => h.fake.sent('/api/blocks').length >= 2 && h.fake.sent('/api/history').length >= 2);
    const times = h.fake.sent('/api/history').map((r) => r.at);
    assert.ok(times[1] - times[0] >= 4000, `history read again after ${times[1] - times[0]} ms`);
    h.fake.rotateToken();
    await waitText(h.page, '#auth-error', SESSION_EXPIRED);
    const n = h.fake.sent('/api/blocks').length + h.fake.sent('/api/history').length;
    await h.page.waitForTimeout(6000);
    assert.equal(h.fake.sent('/api/blocks').length + h.fake.sent('/api/history').length, n, 'reads went on after the 401');
  });
});

describe('page as served', () => {
  test('the screenshot with data, the served bytes and no outside requests', { skip: FAKE_ONLY }, async () => {
    const h = await start();
    await login(h);
    await show(h, SAMPLE);
    h.fake.state.history = {
      last: Math.floor(Date.now() / 1000), minute_offset: 42,
      pps: Array.from({ length: 3600 }, (_, i) => Math.round(380 + 120 * Math.sin(i / 300) + 90 * Math.sin(i / 7) * Math.sin(i / 97))),
      blocks_per_minute: Array.from({ length: 60 }, (_, i) => [0, 0, 1, 0, 3, 0, 0, 7, 2, 0][i % 10]),
    };
    h.fake.state.blocked.set('198.51.100.23', blockEntry('198.51.100.23', { origin: 'Auto', reason: 'SYN_SCAN', secondsLeft: 3300 }));
    await h.page.fill('#ip-input', '203.0.113.9');
    await h.page.fill('#dur-input', '3600');
    await h.page.click('#block-btn');
    await until('the block reply', async () => (await text(h.page, '#block-result')).startsWith('[OK]'));
    await until('both blocks listed', async () => (await h.page.$$('#blocks-tbody tr[data-ip]')).length === 2);
    await until('the packet rate drawn', async () => (await pixels(h, 'chart-pps', CYAN)) > 200);
    await h.page.mouse.move(0, 0);
    await h.page.screenshot({ path: path.join(ARTIFACTS, 'dashboard.png'), fullPage: true });
    await h.page.setViewportSize({ width: 560, height: 900 });
    await h.page.screenshot({ path: path.join(ARTIFACTS, 'dashboard-narrow.png'), fullPage: true });

    const res = await fetch(h.url + '/');
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), fs.readFileSync(PAGE_FILE));
    const foreign = h.requests.map((r) => r.url()).filter((u) => !u.startsWith(h.url + '/'));
    assert.deepEqual(foreign, []);
    const paths = new Set(h.requests.map((r) => new URL(r.url()).pathname));
    assert.deepEqual([...paths].filter((p) => !['/', '/api/status', '/api/stats', '/api/block', '/api/blocks', '/api/history'].includes(p)), []);
    assert.deepEqual(h.problems, [], 'console errors or CSP violations');
  });

  test('the grid narrows to two columns and then one', async () => {
    const h = await start({ viewport: { width: 1440, height: 900 } });
    const columns = () => h.page.$eval('main.grid', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
    const spans = () => h.page.$$eval('main.grid > .panel', (ps) => ps.map((p) => p.getBoundingClientRect().width));
    assert.equal(await columns(), 4);
    await h.page.setViewportSize({ width: 1000, height: 900 });
    assert.equal(await columns(), 2);
    const w2 = await spans();
    assert.ok(w2.slice(4).every((w) => w > w2[0] * 1.9), `wide panels do not span both columns: ${w2}`);
    await h.page.setViewportSize({ width: 560, height: 900 });
    assert.equal(await columns(), 1);
    const w1 = await spans();
    assert.ok(w1.every((w) => Math.abs(w - w1[0]) < 1), `panels differ in width: ${w1}`);
  });
});
