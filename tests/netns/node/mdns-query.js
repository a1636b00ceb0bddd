// An independent mDNS querier: asks for NAME (type A, or the given type) and
// prints each answer record as "TYPE NAME DATA"; exits after the first one
// that names NAME, or after two seconds.
// usage: node mdns-query.js NAME INTERFACE_ADDRESS [TYPE]
'use strict';
const [name, address, type = 'A'] = process.argv.slice(2);
const mdns = require('multicast-dns')({ interface: address, bind: '0.0.0.0', loopback: false });
const timer = setTimeout(() => mdns.destroy(() => process.exit(1)), 2000);
mdns.on('response', (response) => {
  for (const a of response.answers) {
    console.log(`${a.type} ${a.name} ${a.data}`);
    if (a.name === name) {
      clearTimeout(timer);
      mdns.destroy(() => process.exit(0));
    }
  }
});
mdns.on('ready', () => mdns.query({ questions: [{ name, type }] }));
