// The provider fake of `gateway_bench --side-by-side --fake=node`: one Node
// process answering whole requests with the same fixed replies as the
// in-memory fake (the bench writes them to the file named by argv[2]).
// Prints its port on the first line of stdout.
//
// Control paths, used by the bench between rounds only:
//   POST /__record   body "on" or "off": keep the last body per path
//   GET  /__seen?p=  the last body received on path p
import fs from 'node:fs';
import http from 'node:http';

const replies = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const seen = new Map();
let record = false;

function answer(res, type, body) {
  res.writeHead(200, {'content-type': type, 'content-length': Buffer.byteLength(body)});
  res.end(body);
}

const server = http.createServer((req, res) => {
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
});
server.keepAliveTimeout = 120000;
server.headersTimeout = 130000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
// The bench closes our input when it is done.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
