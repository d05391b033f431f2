'use strict';
// A stand-in for the daemon's dashboard server: the page at `/` and the API routes the page
// uses, with the daemon's status codes, bodies and response headers, on 127.0.0.1 port 0.
// Tests steer it through `state` and read back every request it answered.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');

const SECURITY_HEADERS = {
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Allow-Headers': 'Content-Type, Authorization',
  'Access-Control-Max-Age': '3600',
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'X-XSS-Protection': '1; mode=block',
  'Referrer-Policy': 'no-referrer',
  'Content-Security-Policy':
    "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; " +
    "connect-src 'self'; img-src 'none'; object-src 'none'; frame-ancestors 'none'",
};

const WINDOW_MS = 60_000;
const READ_BUDGET = 120;
const WRITE_BUDGET = 30;
const BODY_LIMIT = 64 * 1024;

function newToken() {
  return crypto.randomBytes(32).toString('hex');
}

function emptyStats() {
  return {
    packet_count: 0, block_count: 0, alert_count: 0, pps: 0.0, avg_pps: 0.0, runtime_secs: 0.0,
    heartbeat: '', top_procs: [], recent_threats: [], recent_logs: [], normal_logs: [],
    normal_logging_enabled: false, normal_sample_divisor: 0,
  };
}

function emptyHistory() {
  return { last: null, minute_offset: 0, pps: [], blocks_per_minute: [] };
}

// One row of the daemon's block list.
function blockEntry(ip, { id, origin = 'Manual', originHost, reason, secondsLeft = null } = {}) {
  const permanent = secondsLeft === null;
  return {
    id: id || `tarvo-${ip}`, ip, origin, ...(originHost === undefined ? {} : { origin_host: originHost }), permanent,
    reason: reason || (permanent ? 'permanent-block' : `timed-block-${secondsLeft}s`),
    remaining: permanent ? 'permanent' : `${secondsLeft}s remaining`,
    seconds_left: secondsLeft,
  };
}

function isU64(v) {
  return Number.isSafeInteger(v) && v >= 0;
}

// The records the daemon's framework decodes before any token check; null when malformed.
const RECORDS = {
  '/api/block': (b) => typeof b.ip === 'string' &&
    (b.duration_secs === undefined || b.duration_secs === null || isU64(b.duration_secs)) &&
    (b.reason === undefined || b.reason === null || typeof b.reason === 'string'),
  '/api/unblock': (b) => typeof b.ip === 'string',
};

async function startFakeApi(pageFile) {
  const page = fs.readFileSync(pageFile);
  const state = {
    token: newToken(),
    stats: emptyStats(),
    statusCode: 200,       // forced status of /api/status when not 200 (e.g. 503)
    down: false,           // API connections are cut without an answer
    readBudget: READ_BUDGET,
    writeBudget: WRITE_BUDGET,
    blocked: new Map(),    // address -> its row of the block list
    history: emptyHistory(),
    nextRule: 1,
    hold: new Set(),       // API paths whose requests wait unanswered until releaseHeld()
  };
  let held = [];
  const requests = [];
  let window = { end: 0, reads: 0, writes: 0 };
  let origin = 'null';

  function send(res, status, body, headers) {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, Object.assign({
      'Content-Type': typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json',
      'Cache-Control': 'no-store',
    }, headers, SECURITY_HEADERS, { 'Access-Control-Allow-Origin': origin }));
    res.end(status === 204 ? undefined : text);
  }

  function tokenOk(req) {
    const h = req.headers.authorization;
    const presented = typeof h === 'string' && h.startsWith('Bearer ') ? h.slice(7) : '';
    const a = Buffer.from(presented);
    const b = Buffer.from(state.token);
    return a.length === b.length && crypto.timingSafeEqual(a, b);
  }

  function allowed(kind) {
    const now = Date.now();
    if (window.end <= now) window = { end: now + WINDOW_MS, reads: 0, writes: 0 };
    if (kind === 'write') return window.writes++ < state.writeBudget;
    return window.reads++ < state.readBudget;
  }

  function act(path, body) {
    switch (path) {
      case '/api/stats':
        return state.stats;
      case '/api/status':
        return {
          success: true, message: 'TARVO running — up 00h 00m 05s',
          data: {
            active_exe_blocks: 0, active_hash_blocks: 0, active_ip_blocks: state.blocked.size,
            active_pid_blocks: 0, policy_rules: 3, status: 'running', uptime_secs: 5,
          },
        };
      case '/api/block': {
        if (net.isIP(body.ip) === 0) return { success: false, message: `Invalid command: bad address ${body.ip}` };
        const rule = `tarvo-block-${state.nextRule++}`;
        const secondsLeft = body.duration_secs ? body.duration_secs : null;
        state.blocked.set(body.ip, blockEntry(body.ip, { id: rule, secondsLeft }));
        return { success: true, message: `${body.ip} blocked (rule: ${rule})`, data: { ip: body.ip, rule_id: rule } };
      }
      case '/api/unblock':
        if (state.blocked.delete(body.ip)) return { success: true, message: `${body.ip} unblocked` };
        return { success: false, message: `${body.ip} not in block list` };
      case '/api/blocks': {
        // Permanent blocks first, as the daemon lists them.
        const rules = [...state.blocked.values()].sort((a, b) => Number(b.permanent) - Number(a.permanent));
        return { success: true, message: `${rules.length} active IP block(s)`, data: { count: rules.length, rules } };
      }
      case '/api/history':
        return state.history;
      default:
        throw new Error(`no action for ${path}`);
    }
  }

  const routes = {
    '/api/stats': { GET: 'read', OPTIONS: null },
    '/api/status': { GET: 'read' },
    '/api/blocks': { GET: 'read' },
    '/api/history': { GET: 'read' },
    '/api/block': { POST: 'write', OPTIONS: null },
    '/api/unblock': { POST: 'write', OPTIONS: null },
    '/api/block_pid': { OPTIONS: null },
  };

  function handle(req, res, raw) {
    const path = new URL(req.url, 'http://x').pathname;
    const record = {
      method: req.method, path, authorization: req.headers.authorization,
      contentType: req.headers['content-type'], body: raw, at: Date.now(),
    };
    requests.push(record);
    if (path === '/') {
      if (req.method !== 'GET') return send(res, 405, 'Method Not Allowed');
      res.writeHead(200, Object.assign({
        'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store',
      }, SECURITY_HEADERS, { 'Access-Control-Allow-Origin': origin }));
      return res.end(page);
    }
    const route = routes[path];
    if (!route) return send(res, 404, 'Not Found');
    if (!(req.method in route)) return send(res, 405, 'Method Not Allowed');
    if (state.down) return req.socket.destroy();
    if (req.method === 'OPTIONS') return send(res, 204, '');
    let body = null;
    if (req.method === 'POST') {
      if (!String(req.headers['content-type'] || '').startsWith('application/json')) {
        return send(res, 415, 'Expected request with `Content-Type: application/json`');
      }
      try { body = JSON.parse(raw); } catch (e) { return send(res, 400, `Failed to parse the request body as JSON: ${e.message}`); }
      if (body === null || typeof body !== 'object' || !RECORDS[path](body)) {
        return send(res, 422, 'Failed to deserialize the JSON body into the target type');
      }
      record.json = body;
    }
    if (!tokenOk(req)) {
      return send(res, 401, { success: false, message: 'Unauthorized' }, { 'WWW-Authenticate': 'Bearer realm="TARVO"' });
    }
    if (!allowed(route[req.method])) return send(res, 429, { success: false, message: 'Too many requests — slow down' });
    if (path === '/api/status' && state.statusCode !== 200) return send(res, state.statusCode, `status forced to ${state.statusCode}`);
    return send(res, 200, act(path, body));
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > BODY_LIMIT) { send(res, 413, 'Payload Too Large'); req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => {
      if (size > BODY_LIMIT) return;
      const answer = () => handle(req, res, Buffer.concat(chunks).toString('utf8'));
      if (state.hold.has(new URL(req.url, 'http://x').pathname)) held.push({ answer, socket: req.socket });
      else answer();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  origin = `http://127.0.0.1:${port}`;

  return {
    url: origin,
    state,
    requests,
    // API requests on `path` (optionally one method) answered so far.
    sent(path, method) {
      return requests.filter((r) => r.path === path && (!method || r.method === method));
    },
    rotateToken() { state.token = newToken(); },
    // Requests held so far by `state.hold`.
    heldCount() { return held.length; },
    // Answers the held requests as the server stands now; how many of them still had a
    // client waiting.
    releaseHeld() {
      const pending = held;
      held = [];
      let waiting = 0;
      for (const h of pending) {
        if (!h.socket.destroyed) waiting++;
        h.answer();
      }
      return waiting;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

module.exports = { startFakeApi, emptyStats, emptyHistory, blockEntry, newToken };
