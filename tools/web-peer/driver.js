// Drives the web peer in headless Chromium (Debian's /usr/bin/chromium,
// through playwright-core): loads the page's URL, prints the page's state
// and counters as JSON lines while it runs, and ends once the page reaches
// one of the given states and a while after it, or at a time limit. Run it
// only inside a test's network namespace (Chromium's host candidates need a
// default route there), or against 127.0.0.1.
//
//   node driver.js --url URL [--spki BASE64] [--until STATE[,STATE...]]
//        [--then SECONDS] [--timeout SECONDS] [--every SECONDS]
//        [--click X,Y] [--keys CODE[,CODE...]] [--pictures N --pictures-dir DIR]
//        [--bench] [--screenshot PATH] [--sound PATH] [--node-modules DIR]
//
// --spki: the local cloud's "spki" line, so that Chromium takes its
//   throwaway certificate (https and wss; WebCodecs needs a secure context).
// --until: states of the page (zpWeb.status().state) that end the wait;
//   --then: how long to go on after (default 0); --timeout: the limit for
//   all of it (default 120 s). Without --until it runs to the timeout.
// --click X,Y (picture pixels) and --keys (KeyboardEvent.code values, each
//   pressed and released) happen once the state is reached.
// --pictures N: keeps the next N decoded pictures once the state is
//   reached; at the end they go to DIR as picture-NNN.yuv (the planes as
//   VideoFrame.copyTo lays them out within the visible rectangle) with
//   pictures.json (sequence, k read from the cells, key, the host's time,
//   frame number, format, size, layout).
// --bench: once the state is reached, also waits for the page's figure of
//   frames shown per second over frames painted per second (its window is
//   the URL's bench=SECONDS, from the first picture shown) and prints it as
//   {"type":"bench",...}.
// --screenshot: the canvas as a PNG at the end, with what lies over it (the
//   pointer, the overlay when F9 turned it on); taken while the host's
//   pointer shows, waiting at most 2 s for it.
// --sound: the page's decoded sound at the end (the first channel of its
//   first seconds, zpWeb.soundSamples) as 32-bit floats, for the test
//   peer's --judge-sound; {"type":"sound","path":...,"samples":N,"rate":R}.
// --node-modules: where playwright-core is (else NODE_PATH, then node's own
//   lookup).
//
// Lines: {"type":"status",...} at each change of state and every --every
// seconds (default 1), {"type":"reached"}, {"type":"input"},
// {"type":"page-error"}, {"type":"pictures"}, {"type":"bench"},
// {"type":"screenshot"}, {"type":"sound"} and last
// {"type":"final","ok":...,"status":{...}}. Exit code 0 when the state was
// reached (or, without --until, the page did not fail), 1 otherwise, 2 for
// usage.
'use strict';
const fs = require('fs');
const path = require('path');

const USAGE =
  'usage: node driver.js --url URL [--spki BASE64] [--until STATE[,STATE...]] [--then SECONDS]\n' +
  '       [--timeout SECONDS] [--every SECONDS] [--click X,Y] [--keys CODE[,CODE...]]\n' +
  '       [--pictures N --pictures-dir DIR] [--bench] [--screenshot PATH] [--sound PATH]\n' +
  '       [--node-modules DIR]\n';

function parse(argv) {
  const o = { until: [], then: 0, timeout: 120, every: 1, keys: [], pictures: 0, bench: false };
  const number = (name, v) => {
    const n = Number(v);
    if (v === undefined || !Number.isFinite(n) || n < 0) throw new Error(`${name} takes a number`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = argv[i + 1];
    const take = () => {
      if (v === undefined) throw new Error(`${a} takes a value`);
      i++;
      return v;
    };
    if (a === '--url') o.url = take();
    else if (a === '--spki') o.spki = take();
    else if (a === '--until') o.until = take().split(',').filter(Boolean);
    else if (a === '--then') o.then = number(a, take());
    else if (a === '--timeout') o.timeout = number(a, take());
    else if (a === '--every') o.every = number(a, take());
    else if (a === '--click') {
      const m = /^(\d+),(\d+)$/.exec(take());
      if (!m) throw new Error('--click takes X,Y');
      o.click = { x: Number(m[1]), y: Number(m[2]) };
    } else if (a === '--keys') o.keys = take().split(',').filter(Boolean);
    else if (a === '--pictures') o.pictures = number(a, take());
    else if (a === '--pictures-dir') o.picturesDir = take();
    else if (a === '--bench') o.bench = true;
    else if (a === '--screenshot') o.screenshot = take();
    else if (a === '--sound') o.sound = take();
    else if (a === '--node-modules') o.nodeModules = take();
    else throw new Error(`unknown option ${a}`);
  }
  if (!o.url) throw new Error('--url is required');
  if (o.pictures > 0 && !o.picturesDir) throw new Error('--pictures needs --pictures-dir');
  if ((o.click || o.keys.length || o.pictures || o.bench) && !o.until.length) {
    throw new Error('input, pictures and --bench need --until');
  }
  return o;
}

function playwright(o) {
  if (o.nodeModules) return require(path.resolve(o.nodeModules, 'playwright-core'));
  return require('playwright-core');
}

const started = Date.now();
const seconds = () => Math.round((Date.now() - started) / 100) / 10;
const say = (m) => process.stdout.write(JSON.stringify({ t: seconds(), ...m }) + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The hosts the page is told to reach: its own origin's, the gateway's and
// the STUN server's.
function pageHosts(url) {
  const u = new URL(url);
  const hosts = new Set([u.hostname]);
  for (const name of ['gateway', 'stun']) {
    const v = u.searchParams.get(name);
    if (!v) continue;
    try {
      hosts.add(new URL(name === 'stun' ? `stun://${v}` : v).hostname);
    } catch {
      // not an address: the page says so itself
    }
  }
  return [...hosts].filter(Boolean);
}

// Only what the test brought up may be reached: every host name fails to
// resolve (the rules cover address literals too) except the page's own hosts
// and the .local names of ICE candidates (resolved by mDNS).
function chromiumArgs(o) {
  const exclude = ['*.local', ...pageHosts(o.url)].map((h) => `EXCLUDE ${h}`).join(', ');
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--host-resolver-rules=MAP * ~NOTFOUND, ${exclude}`,
    // No one clicks a headless page: its sound starts at once.
    '--autoplay-policy=no-user-gesture-required',
  ];
  if (o.spki) args.push(`--ignore-certificate-errors-spki-list=${o.spki}`);
  return args;
}

// Debian's Chromium, headless. Its sandbox cannot start as root; elsewhere
// it stays on. o: { url, spki }.
function launch({ chromium }, o) {
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: !root,
    args: chromiumArgs(o),
  });
}

async function pictures(page, dir) {
  const n = await page.evaluate(async () => {
    window.zpTaken = await window.zpWeb.takePictures(true);
    return window.zpTaken.length;
  });
  fs.mkdirSync(dir, { recursive: true });
  const index = [];
  for (let i = 0; i < n; i++) {
    const p = await page.evaluate((i) => window.zpTaken[i], i);
    const entry = { ...p };
    delete entry.data;
    if (p.data) {
      entry.file = `picture-${String(i).padStart(3, '0')}.yuv`;
      fs.writeFileSync(path.join(dir, entry.file), Buffer.from(p.data, 'base64'));
    }
    index.push(entry);
  }
  await page.evaluate(() => delete window.zpTaken);
  fs.writeFileSync(path.join(dir, 'pictures.json'), JSON.stringify(index, null, 1) + '\n');
  return index;
}

async function input(page, o, status) {
  const canvas = page.locator('#screen');
  if (o.click) {
    const box = await canvas.boundingBox();
    const size = (status.video && status.video.size) || '';
    const [w, h] = size ? size.split('x').map(Number) : [box.width, box.height];
    await page.mouse.click(box.x + ((o.click.x + 0.5) * box.width) / w, box.y + ((o.click.y + 0.5) * box.height) / h);
  } else {
    await canvas.focus();
  }
  for (const key of o.keys) await page.keyboard.press(key);
  say({ type: 'input', click: o.click || null, keys: o.keys });
}

async function main() {
  let o;
  try {
    o = parse(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`driver: ${e.message}\n${USAGE}`);
    process.exit(2);
  }
  const browser = await launch(playwright(o), o);
  let ok = false;
  let last = null;
  let finished = false;
  browser.on('disconnected', () => {
    if (finished) return;
    say({ type: 'final', ok: false, status: last, why: 'the browser went away' });
    process.exit(1);
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    page.on('pageerror', (e) => say({ type: 'page-error', message: String(e.message || e) }));
    await page.goto(o.url, { timeout: o.timeout * 1000 });
    const deadline = started + o.timeout * 1000;
    let reachedAt = null;
    let lastPrinted = 0;
    let lastState = null;
    while (Date.now() < deadline) {
      last = await page.evaluate(() => (window.zpWeb ? window.zpWeb.status() : { state: 'loading' }));
      if (last.state !== lastState || Date.now() - lastPrinted >= o.every * 1000) {
        say({ type: 'status', ...last });
        lastState = last.state;
        lastPrinted = Date.now();
      }
      if (reachedAt === null && o.until.includes(last.state)) {
        reachedAt = Date.now();
        say({ type: 'reached', state: last.state });
        if (o.pictures > 0) await page.evaluate((n) => window.zpWeb.keepPictures(n), o.pictures);
        if (o.click || o.keys.length) await input(page, o, last);
      }
      if (reachedAt !== null && Date.now() - reachedAt >= o.then * 1000 && (!o.bench || last.bench)) {
        ok = true;
        if (o.bench) say({ type: 'bench', ...last.bench });
        break;
      }
      if (last.final && reachedAt === null) break;
      await sleep(100);
    }
    if (!o.until.length) ok = !(last && last.final);
    if (ok && o.pictures > 0) {
      const taken = await Promise.race([pictures(page, o.picturesDir), sleep(60000).then(() => null)]);
      if (taken === null) ok = false;
      say({ type: 'pictures', dir: o.picturesDir, count: taken ? taken.length : 0 });
    }
    last = await page.evaluate(() => (window.zpWeb ? window.zpWeb.status() : { state: 'loading' }));
    if (o.sound) {
      const kept = await page.evaluate(() => (window.zpWeb ? window.zpWeb.soundSamples() : { sampleRate: null, data: '' }));
      const bytes = Buffer.from(kept.data, 'base64');
      fs.writeFileSync(o.sound, bytes);
      say({ type: 'sound', path: o.sound, samples: bytes.length / 4, rate: kept.sampleRate });
    }
    if (o.screenshot) {
      // While the host's pointer shows, if it has one (it hides now and then).
      const until = Date.now() + 2000;
      while (last && last.pointer && last.pointer.updates > 0 && !last.pointer.visible && Date.now() < until) {
        await sleep(50);
        last = await page.evaluate(() => window.zpWeb.status());
      }
      await sleep(50); // one animation frame to draw it
      await page.locator('#screen').screenshot({ path: o.screenshot });
      say({ type: 'screenshot', path: o.screenshot });
    }
  } catch (e) {
    say({ type: 'error', message: String((e && e.message) || e) });
    ok = false;
  } finally {
    finished = true;
    say({ type: 'final', ok, status: last });
    await browser.close().catch(() => {});
  }
  process.exit(ok ? 0 : 1);
}

module.exports = { launch, chromiumArgs };

// On SIGTERM playwright closes the browser and removes its profile; this
// process then ends.
if (require.main === module) {
  main().catch((e) => {
    say({ type: 'error', message: String((e && e.message) || e) });
    process.exit(1);
  });
}
