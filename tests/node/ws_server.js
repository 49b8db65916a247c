// A WebSocket server of the `ws` package for the bus client's tests, over
// plain TCP or TLS (--tls CERT KEY). It listens on 127.0.0.1, prints
// "listening PORT", then one line per event on standard output. What a
// connection does comes from its path:
//   /echo                 every message back as it came
//   /fragments            "hello" in three fragments with a ping between
//                         them; "pong seen PAYLOAD" once the pong comes
//   /close/CODE/REASON    closes with CODE and REASON after the first message
//   /bus?closeAfter=N     a bus: the first message is $WS_HELLO; each "pub"
//                         command is printed as "pub ID"; the first
//                         connection closes cleanly (1000) after N of them
//   /silent               the upgrade, then nothing: no frame is ever answered
// Every connection prints "closed CODE REASON" when it ends, and "error
// TEXT" on a protocol error.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const tls = args[0] === '--tls';
const server = tls ? https.createServer({ cert: fs.readFileSync(args[1]), key: fs.readFileSync(args[2]) })
                   : http.createServer();
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
const say = (line) => process.stdout.write(line + '\n');
let busConnections = 0;

server.on('upgrade', (req, socket, head) => {
  if (req.url === '/silent') {
    const accept = crypto.createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n');
    socket.on('data', (d) => say('silent got ' + d.length));
    socket.on('error', () => {});
    socket.once('end', () => {
      say('silent closed');
      socket.end();
    });
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => serve(ws, req.url));
});

function serve(ws, url) {
  ws.on('close', (code, reason) => say('closed ' + code + ' ' + reason.toString()));
  ws.on('error', (e) => say('error ' + e.message));
  if (url === '/echo') {
    ws.on('message', (data, binary) => ws.send(data, { binary }));
  } else if (url === '/fragments') {
    ws.on('pong', (p) => ws.send('pong seen ' + p.toString()));
    ws.send('he', { fin: false });
    ws.ping('p');
    ws.send('l', { fin: false });
    ws.send('lo', { fin: true });
  } else if (url.startsWith('/close/')) {
    const [, , code, reason] = url.split('/');
    ws.once('message', () => ws.close(Number(code), decodeURIComponent(reason)));
  } else if (url.startsWith('/bus')) {
    const closeAfter = Number(new URL(url, 'http://x').searchParams.get('closeAfter') || '0');
    const first = ++busConnections === 1;
    let pubs = 0;
    ws.send(process.env.WS_HELLO || '');
    ws.on('message', (data) => {
      const cmd = JSON.parse(data.toString());
      if (cmd.cmd !== 'pub') return;
      say('pub ' + cmd.body.id);
      if (first && ++pubs === closeAfter) ws.close(1000);
    });
  } else {
    ws.close(1008, 'unknown path');
  }
}

server.listen(0, '127.0.0.1', () => say('listening ' + server.address().port));
