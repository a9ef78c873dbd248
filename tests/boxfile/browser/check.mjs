// check.mjs DIR: checks the fragmented recording a boxfile test left in
// DIR (manifest.json, rec.mp4, the memory segments):
//  - mp4box.js parses every box of rec.mp4 and of the joined segments
//    without a warning, and finds the samples the manifest lists;
//  - unless the manifest says the codecs are not for the browser, Debian's
//    Chromium (headless, driven by puppeteer-core) plays the segments
//    appended to a MediaSource SourceBuffer and the file as <video src>:
//    no error, buffered covering the whole duration, every frame decoded.
// Prints one line per check and "ok" at the end; exits 1 on any failure.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import * as MP4Box from 'mp4box';
import puppeteer from 'puppeteer-core';

const dir = process.argv[2];
const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
let failures = 0;
const fail = (what) => {
  failures += 1;
  console.log(`FAIL ${what}`);
};

// ---- mp4box.js ----------------------------------------------------------

function parse(bytes, what) {
  const messages = [];
  const keep = { warn: console.warn, error: console.error };
  console.warn = (...a) => messages.push(a.join(' '));
  console.error = (...a) => messages.push(a.join(' '));
  MP4Box.Log.setLogLevel(MP4Box.Log.warn);
  const file = MP4Box.createFile(true);
  let info = null;
  const samples = {};
  file.onError = (module, msg) => messages.push(`${module}: ${msg}`);
  file.onReady = (i) => {
    info = i;
    for (const t of i.tracks) {
      samples[t.id] = [];
      file.setExtractionOptions(t.id, null, { nbSamples: 1 << 20 });
    }
    file.start();
  };
  file.onSamples = (id, _user, list) => {
    for (const s of list) samples[id].push({ size: s.size, dts: s.dts, cts: s.cts, sync: s.is_sync });
  };
  const buf = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  buf.fileStart = 0;
  file.appendBuffer(buf);
  file.flush();
  console.warn = keep.warn;
  console.error = keep.error;
  // A note that a top-level box type comes more than once (sidx, styp in
  // every segment) is mp4box.js's bookkeeping, not a fault of the file.
  for (const m of messages) if (!/Found multiple boxes of type/.test(m)) fail(`${what}: mp4box.js: ${m}`);
  if (!info) return fail(`${what}: mp4box.js found no moov`);
  if (!info.isFragmented) fail(`${what}: mp4box.js does not see a fragmented file`);
  // Every box parsed: none of unknown type or with bytes left over.
  const walk = (boxes, at) => {
    for (const b of boxes || []) {
      if (b.has_unparsed_data) fail(`${what}: box ${at}/${b.type} not parsed`);
      walk(b.boxes, `${at}/${b.type}`);
    }
  };
  walk(file.boxes, '');
  for (const want of manifest.tracks) {
    const got = samples[want.id] || [];
    if (got.length !== want.samples.length) {
      fail(`${what}: track ${want.id}: mp4box.js found ${got.length} samples, ${want.samples.length} written`);
      continue;
    }
    for (let i = 0; i < got.length; i++) {
      const g = got[i], w = want.samples[i];
      if (g.size !== w.size || g.dts !== w.dts || g.cts !== w.cts || g.sync !== w.sync) {
        fail(`${what}: track ${want.id} sample ${i}: ${JSON.stringify(g)}, written ${JSON.stringify(w)}`);
        break;
      }
    }
  }
  console.log(`mp4box.js: ${what}: ${file.boxes.length} top-level boxes, ${info.tracks.length} tracks`);
}

const rec = fs.readFileSync(path.join(dir, 'rec.mp4'));
parse(rec, 'rec.mp4');
const joined = Buffer.concat(manifest.segments.map((s) => fs.readFileSync(path.join(dir, s))));
parse(joined, 'the joined segments');

// ---- Chromium -----------------------------------------------------------

function chromium() {
  const named = process.env.ORVEX_CHROMIUM;
  if (named) return named;
  for (const p of (process.env.PATH || '').split(':')) {
    const c = path.join(p, 'chromium');
    if (fs.existsSync(c)) return c;
  }
  return null;
}

const page_html = `<!doctype html><meta charset="utf-8"><title>boxfile fragments</title><video id="v" muted></video>`;

// Runs in the page: the segments appended to a SourceBuffer, then played.
async function play_mse(m) {
  const v = document.getElementById('v');
  const errors = [];
  v.onerror = () => errors.push(`video error ${v.error && v.error.code} ${v.error && v.error.message}`);
  if (!MediaSource.isTypeSupported(m.mime)) return { errors: [`MediaSource does not take ${m.mime}`] };
  const ms = new MediaSource();
  v.src = URL.createObjectURL(ms);
  await new Promise((r) => ms.addEventListener('sourceopen', r, { once: true }));
  const sb = ms.addSourceBuffer(m.mime);
  sb.onerror = () => errors.push('SourceBuffer error');
  for (const s of m.segments) {
    const data = await (await fetch(s)).arrayBuffer();
    sb.appendBuffer(data);
    await new Promise((r) => sb.addEventListener('updateend', r, { once: true }));
  }
  ms.endOfStream();
  const ranges = [];
  for (let i = 0; i < sb.buffered.length; i++) ranges.push([sb.buffered.start(i), sb.buffered.end(i)]);
  v.playbackRate = 2;
  await v.play();
  await new Promise((r) => {
    if (v.ended) r();
    v.addEventListener('ended', r, { once: true });
  });
  const q = v.getVideoPlaybackQuality();
  return { errors, ranges, duration: ms.duration, frames: q.totalVideoFrames, dropped: q.droppedVideoFrames };
}

// Runs in the page: the finished file as <video src>.
async function play_file(m) {
  const v = document.getElementById('v');
  const errors = [];
  v.onerror = () => errors.push(`video error ${v.error && v.error.code} ${v.error && v.error.message}`);
  v.src = m.file;
  v.playbackRate = 2;
  await new Promise((r, j) => {
    v.addEventListener('canplay', r, { once: true });
    v.addEventListener('error', () => j(new Error(`video error ${v.error && v.error.code}`)), { once: true });
  });
  await v.play();
  await new Promise((r) => {
    if (v.ended) r();
    v.addEventListener('ended', r, { once: true });
  });
  const ranges = [];
  for (let i = 0; i < v.buffered.length; i++) ranges.push([v.buffered.start(i), v.buffered.end(i)]);
  const q = v.getVideoPlaybackQuality();
  return { errors, ranges, duration: v.duration, frames: q.totalVideoFrames, dropped: q.droppedVideoFrames };
}

function judge(what, r) {
  for (const e of r.errors || []) fail(`${what}: ${e}`);
  const tol = manifest.frame_s * 1.5 + 0.05;
  if (!r.ranges || r.ranges.length !== 1) fail(`${what}: buffered is ${JSON.stringify(r.ranges)}, not one range`);
  else if (r.ranges[0][0] > tol || r.ranges[0][1] < manifest.duration_s - tol)
    fail(`${what}: buffered ${JSON.stringify(r.ranges)} does not cover 0 to ${manifest.duration_s} s`);
  if (manifest.video_frames && r.frames < manifest.video_frames)
    fail(`${what}: ${r.frames} video frames decoded of ${manifest.video_frames}`);
  console.log(`chromium: ${what}: buffered ${JSON.stringify(r.ranges)}, ${r.frames} frames (${r.dropped} dropped), duration ${r.duration}`);
}

async function with_timeout(p, ms, what) {
  let t;
  const timer = new Promise((_, j) => (t = setTimeout(() => j(new Error(`${what}: no answer within ${ms} ms`)), ms)));
  try {
    return await Promise.race([p, timer]);
  } finally {
    clearTimeout(t);
  }
}

if (manifest.browser) {
  const exe = chromium();
  if (!exe) {
    fail('chromium is not on PATH (install Debian\'s chromium: scripts/deps.sh) and ORVEX_CHROMIUM names none');
  } else {
    const server = http.createServer((req, res) => {
      const name = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname).slice(1);
      if (name === '' || name === 'index.html') {
        res.writeHead(200, { 'content-type': 'text/html' });
        return res.end(page_html);
      }
      if (!/^[A-Za-z0-9_.-]+$/.test(name) || !fs.existsSync(path.join(dir, name))) {
        res.writeHead(404);
        return res.end();
      }
      const data = fs.readFileSync(path.join(dir, name));
      // Ranges, as a player of a whole file asks for them.
      const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
      if (range) {
        const a = Number(range[1]), b = range[2] ? Math.min(Number(range[2]), data.length - 1) : data.length - 1;
        res.writeHead(206, { 'content-type': 'video/mp4', 'content-range': `bytes ${a}-${b}/${data.length}`,
                             'accept-ranges': 'bytes', 'content-length': b - a + 1 });
        return res.end(data.subarray(a, b + 1));
      }
      res.writeHead(200, { 'content-type': 'video/mp4', 'accept-ranges': 'bytes', 'content-length': data.length });
      res.end(data);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const port = server.address().port;
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-chromium-'));
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
                  '--autoplay-policy=no-user-gesture-required', '--mute-audio'];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    let browser = null;
    try {
      browser = await with_timeout(puppeteer.launch({ executablePath: exe, ignoreDefaultArgs: true, args, pipe: true }),
                                   30000, 'starting chromium');
      const page = await browser.newPage();
      page.on('pageerror', (e) => fail(`page: ${e.message}`));
      await page.goto(`http://127.0.0.1:${port}/index.html`);
      const m = { mime: manifest.mime, segments: manifest.segments, file: 'rec.mp4' };
      judge('MediaSource', await with_timeout(page.evaluate(play_mse, m), 60000, 'MediaSource playback'));
      await page.goto(`http://127.0.0.1:${port}/index.html`);
      judge('<video src>', await with_timeout(page.evaluate(play_file, m), 60000, '<video src> playback'));
    } catch (e) {
      fail(`chromium: ${e.message}`);
    } finally {
      if (browser) await browser.close().catch(() => {});
      server.close();
      fs.rmSync(profile, { recursive: true, force: true });
    }
  }
}

console.log(failures ? `${failures} failed` : 'ok');
process.exit(failures ? 1 : 0);
