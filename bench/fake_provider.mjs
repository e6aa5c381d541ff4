// The provider fake of `gateway_bench --side-by-side --fake=node`: one Node
// process answering whole requests with the same fixed replies as the
// in-memory fake (the bench writes them to the file named by argv[2]).
// Prints its port on the first line of stdout.
//
//   node fake_provider.mjs REPLIES [http | https | h2 CERT_DIR]
//
// https serves HTTP/1.1 over TLS, h2 HTTP/2 over TLS (ALPN; HTTP/1.1 too,
// for the direct calls), with CERT_DIR/server.key and CERT_DIR/server.crt.
//
// Control paths, used by the bench between rounds only:
//   POST /__record   body "on" or "off": keep the last body per path
//   GET  /__seen?p=  the last body received on path p
//   GET  /__stats    {"connections": N}: connections accepted so far
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import path from 'node:path';

const replies = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const mode = process.argv[3] ?? 'http';
const seen = new Map();
let record = false;
let connections = 0;

function answer(res, type, body) {
  res.writeHead(200, {'content-type': type, 'content-length': Buffer.byteLength(body)});
  res.end(body);
}

function handle(req, res) {
  if (req.method === 'GET' && req.url === '/__stats') {
    answer(res, 'application/json', JSON.stringify({connections}));
    return;
  }
  if (req.method === 'GET' && req.url.startsWith('/__seen?p=')) {
    const body = seen.get(decodeURIComponent(req.url.slice(10))) ?? '';
    answer(res, 'application/json', body);
    return;
  }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = chunks.length === 1 ? chunks[0].toString() : Buffer.concat(chunks).toString();
    if (req.url === '/__record') {
      record = body === 'on';
      answer(res, 'text/plain', 'ok');
      return;
    }
    if (record) seen.set(req.url, body);
    if (req.url.includes('/responses')) {
      // Responses providers are always asked to stream: one short reply.
      answer(res, 'text/event-stream', replies.responses_stream);
    } else if (req.url.includes('chat/completions')) {
      answer(res, 'application/json', replies.chat);
    } else {
      answer(res, 'application/json', replies.anthropic);
    }
  });
}

let server;
if (mode === 'http') {
  server = http.createServer(handle);
} else {
  const dir = process.argv[4];
  const tls = {key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.crt'))};
  server = mode === 'h2' ? http2.createSecureServer({...tls, allowHTTP1: true}, handle) : https.createServer(tls, handle);
}
server.on('connection', () => ++connections);
server.keepAliveTimeout = 120000;
server.headersTimeout = 130000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
// The bench closes our input when it is done.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
