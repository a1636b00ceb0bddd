// Headless Chromium (Debian's /usr/bin/chromium, driven by playwright-core) as
// an independent WebRTC peer: one data channel, offerer or answerer,
// signalling over stdin/stdout (webrtc-signal.js).
// usage: node webrtc-chromium.js offer|answer
//
// Chromium lists no address in a namespace without a default route; the test
// adds one that leads nowhere further.
'use strict';
const { chromium } = require('playwright-core');
const { peerSide, emit, signalling, role } = require('./webrtc-signal');

// Nothing but the test's peers may be reached: every host name fails to
// resolve, except the .local names of ICE candidates, which Chromium resolves
// through the same resolver (by mDNS).
const args = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE *.local',
];

async function main() {
  const r = role();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  // On SIGTERM playwright closes the browser (and removes its profile) but
  // leaves this process running; it ends once the browser is gone, after
  // close() has finished that clean-up.
  const close = () => browser.close().finally(() => process.exit(0));
  browser.on('disconnected', close);
  const page = await browser.newPage();
  await page.exposeFunction('emitToTest', emit);
  await page.evaluate(([source, r]) => {
    // eslint-disable-next-line no-eval
    const side = eval('(' + source + ')');
    window.handleFromTest = side(new RTCPeerConnection(), r, window.emitToTest);
  }, [peerSide.toString(), r]);
  signalling((m) => page.evaluate((m) => window.handleFromTest(m), m), close);
}

main().catch((err) => {
  emit({ type: 'error', step: 'start', message: String((err && err.message) || err) });
  process.exit(1);
});
