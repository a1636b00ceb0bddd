// An independent mDNS responder: answers A queries for one name with one
// IPv4 address on the given interface address, prints "ready" once bound.
// usage: node mdns-responder.js NAME ADDRESS
'use strict';
const [name, address] = process.argv.slice(2);
const mdns = require('multicast-dns')({ interface: address, bind: '0.0.0.0', loopback: false });
mdns.on('ready', () => console.log('ready'));
mdns.on('query', (query) => {
  for (const q of query.questions) {
    if (q.name === name && (q.type === 'A' || q.type === 'ANY')) {
      mdns.respond({ answers: [{ name, type: 'A', ttl: 120, data: address }] });
    }
  }
});
process.on('SIGTERM', () => mdns.destroy(() => process.exit(0)));
