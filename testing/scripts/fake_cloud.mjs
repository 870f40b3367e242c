// A stand-in for the cloud services the desktop program talks to, for tests: Node's own HTTPS
// server and the `ws` package, no code of the program's. It listens on 127.0.0.1 at a port the
// system picks and prints "port N" as its first line.
//
//   node fake_cloud.mjs --cert FILE --key FILE --record FILE --modules DIR [--min-version V]
//
// --modules names the node_modules folder that holds `ws`. Every request is appended to the
// record file as one JSON line before its answer goes out (or once its body broke off), so a
// client holding an answer finds its request recorded:
//   {"kind":"http"|"ws","method","url","host","headers":[[name,value],…],"cookie","origin",
//    "serverName","bodyLength","complete"}
// "headers" keeps the names as they came; "cookie" and "origin" are "" when absent; "serverName"
// is the TLS server name the client sent, "" for none.
//
// Routes (on every host name):
//   GET  /desktop-signin?port=P&state=S&challenge=C   302 to http://127.0.0.1:P/callback?code=…&state=S
//   POST /api/v1/auth/RedeemDesktopSignIn            {"code","codeVerifier"}: 204 with a session cookie
//        when base64url(SHA-256(verifier)) is the code's challenge; 401 for an unknown or spent code;
//        a code "status-N" (N three digits) answers N without a cookie, for the failures a test needs
//   /api/* and /v1/*                                  the body read to its end and counted, then the
//        answer the query asks for (each knob may be left out):
//          status=N            the status (200)
//          body=TEXT           the body as it is; else bytes=N: N bytes of a repeating pattern
//                              ("0123456789" over and over); else a JSON summary of the request
//          type=CT             the content type (application/json)
//          length=1            send "content-length" (Node's chunked framing otherwise)
//          cut=N               write N bytes of the body, then break the connection off
//          cookie=TEXT         one "set-cookie" header each time it appears
//          header=NAME:VALUE   one more header each time it appears
//          acao=1              "access-control-allow-origin: *"
//          hold=1              write the body, then keep the answer open without ending it
//   GET  /health                                      200 "ok" with "x-min-desktop-version"
//   socket /v1/ws                                     echoes every message
// Anything else gets 404.

import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { createRequire } from 'node:module';

const args = new Map();
for (let i = 2; i + 1 < process.argv.length; i += 2) args.set(process.argv[i], process.argv[i + 1]);
for (const needed of ['--cert', '--key', '--record', '--modules']) {
  if (!args.has(needed)) {
    console.error(`fake_cloud: ${needed} is required`);
    process.exit(2);
  }
}
const recordFile = args.get('--record');
const minVersion = args.get('--min-version') ?? '0.1.0';
const { WebSocketServer } = createRequire(path.join(args.get('--modules'), 'fake_cloud.js'))('ws');

// Pairs in arrival order: the test reads what the proxy sent, duplicates included.
function headerPairs(req) {
  const pairs = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) pairs.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return pairs;
}

function record(kind, req, bodyLength, complete) {
  const line = {
    kind,
    method: req.method,
    url: req.url,
    host: req.headers.host ?? '',
    headers: headerPairs(req),
    cookie: req.headers.cookie ?? '',
    origin: req.headers.origin ?? '',
    serverName: req.socket?.servername || '',
    bodyLength,
    complete,
  };
  fs.appendFileSync(recordFile, JSON.stringify(line) + '\n');
}

const PATTERN = Buffer.from('0123456789'.repeat(6554));  // 65540 bytes, a whole number of repeats

// Writes `count` bytes of the pattern, waiting for the socket to drain so memory stays flat for
// any size; resolves false when the connection went first.
async function writePattern(res, count) {
  let left = count;
  while (left > 0) {
    if (res.destroyed) return false;
    const piece = left >= PATTERN.length ? PATTERN : PATTERN.subarray(0, left);
    left -= piece.length;
    if (!res.write(piece)) {
      const drained = await new Promise((resolve) => {
        res.once('drain', () => resolve(true));
        res.once('close', () => resolve(false));
      });
      if (!drained) return false;
    }
  }
  return true;
}

function parseUrl(req) {
  return new URL(req.url, 'https://fake.invalid');
}

// Codes handed out by /desktop-signin, each with its challenge until it is redeemed.
const codes = new Map();

function desktopSignin(req, res, url) {
  const port = url.searchParams.get('port');
  const state = url.searchParams.get('state') ?? '';
  const challenge = url.searchParams.get('challenge') ?? '';
  const code = crypto.randomBytes(16).toString('hex');
  codes.set(code, challenge);
  record('http', req, 0, true);
  const target = `http://127.0.0.1:${port}/callback?code=${code}&state=${encodeURIComponent(state)}`;
  res.writeHead(302, { location: target, 'content-length': '0' });
  res.end();
}

function redeem(req, res, body) {
  let asked = {};
  try {
    asked = JSON.parse(body.toString('utf8'));
  } catch {
    asked = {};
  }
  const forced = typeof asked.code === 'string' ? /^status-([1-5][0-9][0-9])$/.exec(asked.code) : null;
  if (forced) {
    res.writeHead(Number(forced[1]), { 'content-type': 'text/plain', 'content-length': '6' });
    res.end('forced');
    return;
  }
  const challenge = typeof asked.code === 'string' ? codes.get(asked.code) : undefined;
  const verifier = typeof asked.codeVerifier === 'string' ? asked.codeVerifier : '';
  const computed = crypto.createHash('sha256').update(verifier, 'ascii').digest('base64url');
  if (challenge === undefined || computed !== challenge) {
    res.writeHead(401, { 'content-type': 'text/plain', 'content-length': '12' });
    res.end('unauthorized');
    return;
  }
  codes.delete(asked.code);
  const session = crypto.randomBytes(16).toString('hex');
  res.writeHead(204, {
    'set-cookie': [`qvr_session=${session}; Path=/; Domain=quorvia.localhost; Secure; HttpOnly; Max-Age=86400`],
  });
  res.end();
}

async function knobAnswer(req, res, url, bodyLength) {
  const q = url.searchParams;
  const headers = [];
  for (const cookie of q.getAll('cookie')) headers.push(['set-cookie', cookie]);
  for (const extra of q.getAll('header')) {
    const colon = extra.indexOf(':');
    if (colon > 0) headers.push([extra.slice(0, colon), extra.slice(colon + 1)]);
  }
  if (q.get('acao') === '1') headers.push(['access-control-allow-origin', '*']);
  let body = null;
  let count = 0;
  if (q.has('body')) body = Buffer.from(q.get('body'), 'utf8');
  else if (q.has('bytes')) count = Number(q.get('bytes'));
  else body = Buffer.from(JSON.stringify({ method: req.method, url: req.url, bodyLength }), 'utf8');
  const total = body ? body.length : count;
  headers.push(['content-type', q.get('type') ?? 'application/json']);
  if (q.get('length') === '1') headers.push(['content-length', String(total)]);
  const cut = q.has('cut') ? Number(q.get('cut')) : -1;
  res.writeHead(Number(q.get('status') ?? '200'), headers.flat());
  if (cut >= 0) {
    // Node holds the head back until the first body bytes; a cut at 0 still sends it.
    res.flushHeaders();
    if (body) res.write(body.subarray(0, cut));
    else await writePattern(res, Math.min(cut, count));
    // Ending the socket flushes what was written first, so the client reads those bytes, then
    // the connection closes with the body unfinished.
    res.socket?.end();
    return;
  }
  const hold = q.get('hold') === '1';
  if (body) {
    if (hold) res.write(body);
    else res.end(body);
    return;
  }
  if ((await writePattern(res, count)) && !hold) res.end();
}

async function serve(req, res) {
  const url = parseUrl(req);
  if (req.method === 'GET' && url.pathname === '/desktop-signin') return desktopSignin(req, res, url);
  if (req.method === 'GET' && url.pathname === '/health') {
    record('http', req, 0, true);
    res.writeHead(200, { 'x-min-desktop-version': minVersion, 'content-type': 'text/plain', 'content-length': '2' });
    res.end('ok');
    return;
  }
  const api = url.pathname.startsWith('/api/') || url.pathname.startsWith('/v1/');
  const isRedeem = req.method === 'POST' && url.pathname === '/api/v1/auth/RedeemDesktopSignIn';
  // The body is counted, not kept, so uploads of any size pass; the redeem call's is small.
  let bodyLength = 0;
  const kept = [];
  let ended = false;
  req.on('data', (d) => {
    bodyLength += d.length;
    if (isRedeem && bodyLength <= 65536) kept.push(d);
  });
  req.on('error', () => {});
  req.on('close', () => {
    if (!ended) record('http', req, bodyLength, false);
  });
  req.on('end', () => {
    ended = true;
    record('http', req, bodyLength, true);
    if (isRedeem) return redeem(req, res, Buffer.concat(kept));
    if (api) return knobAnswer(req, res, url, bodyLength).catch(() => res.destroy());
    res.writeHead(404, { 'content-type': 'text/plain', 'content-length': '9' });
    res.end('not found');
  });
}

const server = https.createServer({
  cert: fs.readFileSync(args.get('--cert')),
  key: fs.readFileSync(args.get('--key')),
});
server.on('request', (req, res) => {
  serve(req, res).catch(() => res.destroy());
});

const sockets = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  if (parseUrl(req).pathname !== '/v1/ws') {
    record('ws', req, 0, false);
    socket.end('HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n');
    return;
  }
  sockets.handleUpgrade(req, socket, head, (ws) => {
    record('ws', req, 0, true);
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    ws.on('error', () => {});
  });
});
server.on('tlsClientError', () => {});

process.on('SIGTERM', () => process.exit(0));
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
