// An independent WebSocket server (npm package ws) for the transport
// library's WebSocket client. Prints "listening PORT" once bound, and one line
// per event the test looks for: "sni NAME" (TLS), "headers JSON" (the
// request's raw headers), "closed CODE REASON" (the close the client sent).
// What a connection does depends on its path:
//   /echo             echoes every message with its type
//   /fragments        sends one text message in three fragments
//   /big              sends one text frame of 70,000 bytes
//   /ping             pings with a payload, answers the pong with "pong:PAYLOAD"
//   /close?code=N&reason=R  sends a close frame as given, unchecked
//   /drop             drops the TCP connection before answering
// Every answer carries a response header whose name has 70 characters.
// usage: node ws-server.js HOST [CERT KEY]
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const [host, cert, key] = process.argv.slice(2);
const server = cert ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) })
  : http.createServer();
const wss = new WebSocketServer({ noServer: true });
const LONG_HEADER = 'X-' + 'L'.repeat(68);

if (cert) {
  server.on('secureConnection', (socket) => console.log(`sni ${socket.servername || 'none'}`));
}
server.on('upgrade', (req, socket, head) => {
  console.log(`headers ${JSON.stringify(req.rawHeaders)}`);
  if (req.url === '/drop') {
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});
wss.on('headers', (headers) => headers.push(`${LONG_HEADER}: long-name`));

// A close frame written as is: ws itself refuses codes such as 1005 or 999.
function rawClose(ws, code, reason) {
  const body = Buffer.concat([Buffer.from([code >> 8, code & 0xff]), Buffer.from(reason)]);
  ws._socket.write(Buffer.concat([Buffer.from([0x88, body.length]), body]));
}

wss.on('connection', (ws, req) => {
  const url = new URL(req.url, 'http://x');
  ws.on('error', (e) => console.log(`error ${e.message}`));
  ws.on('close', (code, reason) => console.log(`closed ${code} ${reason.toString()}`));
  switch (url.pathname) {
    case '/echo':
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
      break;
    case '/fragments':
      ws.send(Buffer.from('ab'), { binary: false, fin: false });
      ws.send(Buffer.from([0x63, 0xc3]), { binary: false, fin: false });
      ws.send(Buffer.from([0xa9, 0x64]), { binary: false, fin: true });
      break;
    case '/big':
      ws.send('x'.repeat(70000));
      break;
    case '/ping':
      ws.on('pong', (data) => ws.send(`pong:${data.toString()}`));
      ws.ping(Buffer.from('payload-123'));
      break;
    case '/close':
      rawClose(ws, Number(url.searchParams.get('code')), url.searchParams.get('reason') || '');
      break;
    default:
      break;
  }
});

server.listen(0, host, () => console.log(`listening ${server.address().port}`));
process.on('SIGTERM', () => process.exit(0));
