// page_check.mjs BASE OUTDIR: orvex-web's page in Debian's Chromium
// (headless, puppeteer-core from the boxfile browser tests' install):
//  - it loads with no console error and opens on the live view of the
//    first camera, which plays within a few seconds of real time;
//  - each camera's timeline shows the runs and gaps the API lists, at
//    their places;
//  - a click on a timeline plays the recording from there (currentTime
//    advances, decoded frames grow, no error event), across a gap too, and
//    for every camera (a B-frame stream among them);
//  - the page's clip link for a selected range is written to OUTDIR/clip.mp4;
//  - a screenshot is kept as OUTDIR/page.png.
// Prints one line per check and "ok" at the end; exits 1 on any failure.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const [base, out] = process.argv.slice(2);
const require = createRequire(path.join(process.env.ORVEX_BROWSER_MODULES || '.', 'package.json'));
const puppeteer = require('puppeteer-core');

let failures = 0;
const fail = (what) => {
  failures += 1;
  console.log(`FAIL ${what}`);
};

function chromium() {
  if (process.env.ORVEX_CHROMIUM) return process.env.ORVEX_CHROMIUM;
  for (const p of (process.env.PATH || '').split(':')) {
    const c = path.join(p, 'chromium');
    if (fs.existsSync(c)) return c;
  }
  return null;
}

async function with_timeout(p, ms, what) {
  let t;
  const timer = new Promise((_, j) => (t = setTimeout(() => j(new Error(`${what}: not within ${ms} ms`)), ms)));
  try {
    return await Promise.race([p, timer]);
  } finally {
    clearTimeout(t);
  }
}

// Runs in the page before a new source is started: notes when it plays.
function arm() {
  const v = document.getElementById('video');
  window.orvex_test_playing = false;
  v.addEventListener('emptied', () => {
    v.addEventListener('playing', () => { window.orvex_test_playing = true; }, { once: true });
  }, { once: true });
}

// Runs in the page: once the source started last plays (arm), waits until
// the video has played on for `secs` of media and decoded `frames` more
// frames, with no error event; bounded.
async function plays(secs, frames, bound_ms) {
  const v = document.getElementById('video');
  const errors = [];
  const on_error = () => errors.push(`video error ${v.error && v.error.code} ${v.error && v.error.message}`);
  v.addEventListener('error', on_error);
  const end = Date.now() + bound_ms;
  while (Date.now() < end && window.orvex_test_playing === false) await new Promise((r) => setTimeout(r, 50));
  if (window.orvex_test_playing === false) errors.push('the new source never started playing');
  // Counted from the first decoded frame on (a live start seeks first).
  while (Date.now() < end && (v.paused || v.readyState < 3 || !v.getVideoPlaybackQuality().totalVideoFrames))
    await new Promise((r) => setTimeout(r, 50));
  const playing = () => (typeof state !== 'undefined' && state.hls && state.hls.playingDate ? state.hls.playingDate.getTime() : null);
  const date0 = playing();
  const t0 = v.currentTime, f0 = v.getVideoPlaybackQuality().totalVideoFrames;
  while (Date.now() < end) {
    const q = v.getVideoPlaybackQuality();
    if (v.currentTime - t0 >= secs && q.totalVideoFrames - f0 >= frames) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  v.removeEventListener('error', on_error);
  const q = v.getVideoPlaybackQuality();
  return { errors, advanced: v.currentTime - t0, frames: q.totalVideoFrames - f0, date0, date: playing(),
           mode: document.getElementById('mode').textContent };
}

function judge(what, r, secs, frames) {
  for (const e of r.errors) fail(`${what}: ${e}`);
  if (r.advanced < secs) fail(`${what}: currentTime advanced ${r.advanced.toFixed(2)} s, not ${secs}`);
  if (r.frames < frames) fail(`${what}: ${r.frames} frames decoded, not ${frames}`);
  console.log(`${what}: ${r.mode}: currentTime +${r.advanced.toFixed(2)} s, ${r.frames} frames`);
}

// Runs in the page: each timeline's run and gap rectangles next to what
// the API lists for the range shown.
async function timelines() {
  const out = [];
  for (const svg of document.querySelectorAll('svg.timeline')) {
    const ch = svg.dataset.channel;
    const shown = (cls) => [...svg.querySelectorAll(`rect.${cls}`)].map((r) => [Number(r.dataset.from), Number(r.dataset.to),
                                                                               Number(r.getAttribute('x')),
                                                                               Number(r.getAttribute('width'))]);
    const v = state.view;
    const r = await (await fetch(`/api/recordings?channel=${encodeURIComponent(ch)}&from=${Math.floor(v.from)}&to=${Math.ceil(v.to)}`)).json();
    const to_ms = (t) => (typeof t === 'object' ? Number(t.ms) : Number(t));
    out.push({ ch, view: [v.from, v.to], runs: shown('run'), gaps: shown('gap'),
               api_runs: (r.runs || []).map((x) => [to_ms(x.from), to_ms(x.to)]),
               api_gaps: (r.gaps || []).map((x) => [to_ms(x.from), to_ms(x.to)]) });
  }
  return out;
}

function check_timeline(t) {
  // The newest run may grow between the page's load and ours.
  const same = (a, b) => a.length === b.length && a.every((x, i) => x[0] === b[i][0] &&
                                                        (x[1] === b[i][1] || (i === a.length - 1 && Math.abs(x[1] - b[i][1]) < 10000)));
  if (!t.api_runs.length) fail(`timeline ${t.ch}: the API lists no run`);
  if (!same(t.runs.map((r) => [r[0], r[1]]), t.api_runs)) fail(`timeline ${t.ch}: runs ${JSON.stringify(t.runs)}, API ${JSON.stringify(t.api_runs)}`);
  if (!same(t.gaps.map((r) => [r[0], r[1]]), t.api_gaps)) fail(`timeline ${t.ch}: gaps ${JSON.stringify(t.gaps)}, API ${JSON.stringify(t.api_gaps)}`);
  // Places: x = (from - view.from) / span * 1000 (clipped to the view).
  const span = t.view[1] - t.view[0];
  for (const r of [...t.runs, ...t.gaps]) {
    const x = Math.max(-1, ((r[0] - t.view[0]) / span) * 1000);
    if (Math.abs(x - r[2]) > 0.5) fail(`timeline ${t.ch}: ${r[0]} drawn at x ${r[2]}, not ${x}`);
  }
  console.log(`timeline ${t.ch}: ${t.runs.length} runs, ${t.gaps.length} gaps, as the API lists them`);
}

// Clicks the timeline of channel ch at store time t.
async function click_at(page, ch, t) {
  const box = await page.evaluate((ch, t) => {
    const svg = document.querySelector(`svg.timeline[data-channel="${ch}"]`);
    const b = svg.getBoundingClientRect();
    const x = b.left + ((t - state.view.from) / (state.view.to - state.view.from)) * b.width;
    return { x, y: b.top + b.height / 3 };
  }, ch, t);
  await page.mouse.click(box.x, box.y);
}

const exe = chromium();
if (!exe) {
  fail("chromium is not on PATH (install Debian's chromium: scripts/deps.sh) and ORVEX_CHROMIUM names none");
} else {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-web-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
                '--autoplay-policy=no-user-gesture-required', '--mute-audio', '--window-size=1100,900'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  let browser = null;
  try {
    browser = await with_timeout(puppeteer.launch({ executablePath: exe, ignoreDefaultArgs: true, args, pipe: true }),
                                 30000, 'starting chromium');
    const page = await browser.newPage();
    await page.setViewport({ width: 1100, height: 900 });
    page.on('console', (m) => {
      if (m.type() === 'error') fail(`console: ${m.text()}`);
    });
    page.on('pageerror', (e) => fail(`page: ${e.message}`));
    // Which request a "Failed to load resource" line was about.
    page.on('response', (r) => {
      if (r.status() >= 400) console.log(`HTTP ${r.status()} ${r.url()}`);
    });
    await with_timeout(page.goto(`${base}/`), 15000, 'loading the page');
    await with_timeout(page.waitForFunction(() => typeof state !== 'undefined' && state.cameras.length &&
                                            document.querySelectorAll('svg.timeline rect.run').length, { polling: 100 }),
                       15000, 'the timelines');
    const cams = await page.evaluate(() => state.cameras.map((c) => c.name));
    console.log(`cameras: ${cams.join(', ')}`);

    // Opens on the first camera's live view, a few seconds behind.
    const live = await with_timeout(page.evaluate(plays, 2, 25, 20000), 25000, 'live view');
    judge('live', live, 2, 25);
    if (!/live/.test(live.mode)) fail(`the page opened on "${live.mode}", not the live view`);
    const behind = live.date === null ? Infinity : (Date.now() - live.date) / 1000;
    if (!(behind < 8)) fail(`live view is ${behind.toFixed(1)} s behind real time`);
    else console.log(`live: ${behind.toFixed(1)} s behind real time`);

    for (const t of await page.evaluate(timelines)) check_timeline(t);

    // The first camera's recording, from a second into its first run, on
    // across the gap after it into the next run.
    const runs = await page.evaluate(() => state.cameras[0].runs);
    if (runs.length < 2) fail(`the first camera shows ${runs.length} runs, not two with a gap`);
    else {
      const from = Math.max(runs[0].from + 1000, runs[0].to - 2500);
      await page.evaluate(arm);
      await click_at(page, cams[0], from);
      const r = await with_timeout(page.evaluate(plays, 1, 10, 15000), 20000, 'playback of a recording');
      judge('recording', r, 1, 10);
      // It started where the click asked, within a segment (2 s) of it.
      if (!(r.date0 >= from - 2100 && r.date0 <= runs[0].to)) fail(`recording: started at ${r.date0}, clicked at ${from}`);
      // Past the run's end: the next run's pictures, the gap skipped.
      const across = await with_timeout(page.evaluate(async (next) => {
        const v = document.getElementById('video');
        const end = Date.now() + 20000;
        while (Date.now() < end) {
          const d = state.hls && state.hls.playingDate;
          if (d && d.getTime() >= next + 500) break;
          await new Promise((r) => setTimeout(r, 50));
        }
        const d = state.hls && state.hls.playingDate;
        return { date: d ? d.getTime() : null, frames: v.getVideoPlaybackQuality().totalVideoFrames,
                 error: v.error && v.error.code };
      }, runs[1].from), 25000, 'playback across the gap');
      if (across.error) fail(`across the gap: video error ${across.error}`);
      if (!(across.date >= runs[1].from + 500)) fail(`playback did not cross the gap (at ${across.date}, next run at ${runs[1].from})`);
      else console.log('recording: played on across the gap into the next run');
    }

    // Every other camera plays from its first run (the B-frame stream).
    for (const cam of cams.slice(1)) {
      const r0 = await page.evaluate((n) => state.cameras.find((c) => c.name === n).runs[0], cam);
      if (!r0) {
        fail(`camera ${cam}: no run shown`);
        continue;
      }
      await page.evaluate(arm);
      await click_at(page, cam, r0.from + 500);
      const r = await with_timeout(page.evaluate(plays, 1, 10, 15000), 20000, `playback of ${cam}`);
      judge(`camera ${cam}`, r, 1, 10);
    }

    // A selected range of the first camera's first run: the page's link.
    if (runs.length) {
      const sel = { from: runs[0].from + 1000, to: runs[0].from + 3000 };
      const href = await page.evaluate((s) => {
        state.current = state.cameras[0];
        state.selection = s;
        draw_all();
        const a = document.getElementById('clip');
        return a.hidden ? null : a.href;
      }, sel);
      if (!href) fail('no clip link for a selected range');
      else {
        const res = await fetch(href);
        const body = Buffer.from(await res.arrayBuffer());
        if (res.status !== 200) fail(`clip: HTTP ${res.status}`);
        fs.writeFileSync(path.join(out, 'clip.mp4'), body);
        fs.writeFileSync(path.join(out, 'clip.json'), JSON.stringify(sel));
        console.log(`clip: ${body.length} bytes from ${href}`);
      }
    }
    // The protect button on that selection: the recorder locks it and the
    // timeline shows it as protected, at its place.
    if (runs.length) {
      await page.click('#protect');
      const shown = await with_timeout(page.evaluate(async () => {
        const end = Date.now() + 10000;
        while (Date.now() < end) {
          await refresh();
          const r = document.querySelector('svg.timeline[data-channel="' + state.cameras[0].name + '"] rect.protected');
          if (r) return { from: Number(r.dataset.from), to: Number(r.dataset.to), state: document.getElementById('state').textContent };
          await new Promise((r) => setTimeout(r, 200));
        }
        return { state: document.getElementById('state').textContent };
      }), 15000, 'the protected range');
      if (shown.from === undefined) fail(`protect: no protected range shown (${shown.state})`);
      else if (!(shown.from <= runs[0].from + 1000 && shown.to >= runs[0].from + 3000))
        fail(`protect: shown ${shown.from} to ${shown.to}, not over the selection`);
      else console.log(`protect: ${shown.state}; the timeline shows ${shown.from} to ${shown.to}`);
    }
    await page.screenshot({ path: path.join(out, 'page.png') });
    console.log(`screenshot: ${path.join(out, 'page.png')}`);
  } catch (e) {
    fail(`chromium: ${e.message}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

console.log(failures ? `${failures} failed` : 'ok');
process.exit(failures ? 1 : 0);
