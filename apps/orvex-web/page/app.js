// orvex-web's page: per camera a timeline of what the store holds, live
// view, playback from any moment through HLS (hls.js), a clip of a
// selected range, protection of the range shown. Times are ms since 1970.
'use strict';

const api = {
  status: () => get_json('/api/status'),
  recordings: (ch, from, to) =>
    get_json(`/api/recordings?channel=${encodeURIComponent(ch)}&from=${Math.floor(from)}&to=${Math.ceil(to)}`),
  protect: (ch, from, to) =>
    fetch(`/api/protect?channel=${encodeURIComponent(ch)}&from=${Math.floor(from)}&to=${Math.ceil(to)}`,
          { method: 'POST' }),
  live: (ch) => `/api/hls/live.m3u8?video=${encodeURIComponent(ch)}`,
  range: (ch, from, to) =>
    `/api/hls/range.m3u8?video=${encodeURIComponent(ch)}&from=${Math.floor(from)}&to=${Math.ceil(to)}`,
  clip: (ch, from, to) =>
    `/api/clip.mp4?channel=${encodeURIComponent(ch)}&from=${Math.floor(from)}&to=${Math.ceil(to)}`,
};

// A time as the API gives it: a number, or {ms, utc}.
function ms(v) {
  if (v === null || v === undefined) return NaN;
  if (typeof v === 'object') return Number(v.ms);
  return Number(v);
}

async function get_json(url) {
  const r = await fetch(url, { cache: 'no-store' });
  const body = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error((body.error && body.error.message) || `${url}: HTTP ${r.status}`);
  return body;
}

// Playback reaches this far into a range from the moment clicked.
const k_play_ms = 1800000;
const k_live_ms = 15000; // a camera whose newest frame is this recent is live
const k_min_span = 60000, k_max_span = 31 * 86400000;

const state = {
  cameras: [],   // {name, first, last, runs, gaps, protected, steps, el, svg}
  current: null, // the camera playing
  view: { from: 0, to: 0 },
  selection: null, // {from, to}
  hls: null,
  mode: '',
  range_end: 0, // where the range playing ends
  server_skew: 0, // server clock minus ours
};

const $ = (id) => document.getElementById(id);
const video = $('video');

function say(text) { $('state').textContent = text; }

function fmt(t) {
  const d = new Date(t);
  return isNaN(d) ? '' : d.toISOString().replace('T', ' ').replace(/\.\d+Z$/, 'Z');
}

// ---- playback --------------------------------------------------------------

function stop_player() {
  if (state.hls) state.hls.destroy();
  state.hls = null;
}

function start_player(url, mode, live) {
  stop_player();
  state.mode = mode;
  $('mode').textContent = mode;
  if (!window.Hls || !Hls.isSupported()) {
    say('this browser cannot play HLS with Media Source Extensions');
    return;
  }
  // Live: a few seconds behind the newest segment, and moved up to it
  // (a segment's start: a key frame) when it falls 10 s behind. A range
  // (an EVENT playlist while it is recorded) never jumps ahead; it starts
  // where its playlist's EXT-X-START says, the moment asked for.
  const hls = new Hls(live ? { liveSyncDuration: 3, liveMaxLatencyDuration: 10, maxBufferLength: 20 }
                           : { maxBufferLength: 30 });
  state.hls = hls;
  hls.on(Hls.Events.MANIFEST_PARSED, () => {
    video.play().catch(() => {});
  });
  hls.on(Hls.Events.ERROR, (_e, data) => {
    if (!data.fatal || state.hls !== hls) return;
    say(`playback stopped: ${data.details}`);
    if (data.type === Hls.ErrorTypes.MEDIA_ERROR) hls.recoverMediaError();
    // A live view comes back by itself (the recorder restarted, the
    // network came back): a fresh player in a few seconds.
    else if (live) setTimeout(() => state.hls === hls && state.current && play_live(state.current), 3000);
  });
  hls.loadSource(url);
  hls.attachMedia(video);
}

function play_live(cam) {
  state.current = cam;
  mark_current();
  start_player(api.live(cam.name), `${cam.name}: live`, true);
}

// A closed range from t up to what is stored (a VOD playlist: players
// treat one that grows as live and jump to its end); at its end playback
// goes on from there, or live.
function play_at(cam, t) {
  if (t >= cam.last - 2000 && is_live(cam)) return play_live(cam);
  state.current = cam;
  mark_current();
  state.range_end = Math.min(t + k_play_ms, cam.last);
  start_player(api.range(cam.name, t, state.range_end), `${cam.name}: recording`, false);
}

video.addEventListener('ended', () => {
  const cam = state.current;
  if (!cam || /live/.test(state.mode)) return;
  if (state.range_end < cam.last) play_at(cam, state.range_end);
  else if (is_live(cam)) play_live(cam);
});

function mark_current() {
  for (const c of state.cameras) c.el.classList.toggle('current', c === state.current);
}

function playing_date() {
  const d = state.hls && state.hls.playingDate;
  return d ? d.getTime() : NaN;
}

// ---- timelines -------------------------------------------------------------

const k_w = 1000, k_h = 56;
const svg_ns = 'http://www.w3.org/2000/svg';

function x_of(t) { return ((t - state.view.from) / (state.view.to - state.view.from)) * k_w; }
function t_of(x) { return state.view.from + (x / k_w) * (state.view.to - state.view.from); }

function rect(svg, cls, from, to, y, h, extra) {
  const a = Math.max(-1, x_of(from)), b = Math.min(k_w + 1, x_of(to));
  if (b < 0 || a > k_w) return null;
  const r = document.createElementNS(svg_ns, 'rect');
  r.setAttribute('class', cls);
  r.setAttribute('x', a);
  r.setAttribute('y', y);
  r.setAttribute('width', Math.max(0.5, b - a));
  r.setAttribute('height', h);
  r.dataset.from = from;
  r.dataset.to = to;
  if (extra) extra(r);
  svg.appendChild(r);
  return r;
}

function line(svg, cls, t, y0, y1) {
  const x = x_of(t);
  if (x < 0 || x > k_w) return;
  const l = document.createElementNS(svg_ns, 'line');
  l.setAttribute('class', cls);
  l.setAttribute('x1', x);
  l.setAttribute('x2', x);
  l.setAttribute('y1', y0);
  l.setAttribute('y2', y1);
  l.dataset.at = t;
  svg.appendChild(l);
}

function label(svg, x, text, anchor) {
  const s = document.createElementNS(svg_ns, 'text');
  s.setAttribute('x', x);
  s.setAttribute('y', k_h - 2);
  s.setAttribute('text-anchor', anchor);
  s.textContent = text;
  svg.appendChild(s);
}

function draw(cam) {
  const svg = cam.svg;
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  rect(svg, 'back', state.view.from, state.view.to, 0, 40);
  for (const g of cam.gaps) rect(svg, 'gap', g.from, g.to, 8, 24);
  for (const r of cam.runs) rect(svg, 'run', r.from, r.to, 4, 32);
  for (const p of cam.protected) rect(svg, 'protected', p.from, p.to, 2, 36);
  for (const s of cam.steps) line(svg, 'step', s.at, 0, 40);
  if (state.selection && cam === state.current) rect(svg, 'sel', state.selection.from, state.selection.to, 0, 40);
  const head = playing_date();
  if (cam === state.current && !isNaN(head)) line(svg, 'head', head, 0, 40);
  label(svg, 2, fmt(state.view.from), 'start');
  label(svg, k_w - 2, fmt(state.view.to), 'end');
}

function draw_all() {
  for (const c of state.cameras) draw(c);
  const d = playing_date();
  $('wall').textContent = isNaN(d) ? '' : fmt(d);
  const sel = state.selection;
  const clip = $('clip');
  if (sel && state.current) {
    $('selection').textContent = `${fmt(sel.from)} to ${fmt(sel.to)}`;
    clip.href = api.clip(state.current.name, sel.from, sel.to);
    clip.hidden = false;
  } else {
    clip.hidden = true;
  }
}

function list(v) { return Array.isArray(v) ? v : []; }

async function load_recordings(cam) {
  const r = await api.recordings(cam.name, state.view.from, state.view.to);
  cam.runs = list(r.runs).map((x) => ({ from: ms(x.from), to: ms(x.to) }));
  cam.gaps = list(r.gaps).map((x) => ({ from: ms(x.from), to: ms(x.to) }));
  if (Array.isArray(r.protected)) cam.protected = r.protected.map((x) => ({ from: ms(x.from), to: ms(x.to) }));
  cam.steps = list(r.clock_steps || r.steps).map((x) => ({ at: ms(x.at !== undefined ? x.at : x) }));
  draw(cam);
}

async function refresh() {
  const st = await api.status().catch(() => null);
  if (st) {
    if (st.now !== undefined) state.server_skew = ms(st.now) - Date.now();
    for (const ch of list(st.channels)) {
      const cam = state.cameras.find((c) => c.name === ch.name);
      if (cam) {
        cam.first = ms(ch.first);
        cam.last = ms(ch.last);
      }
    }
    // Protected ranges per channel, as the status lists them.
    const prot = st.protected || {};
    for (const cam of state.cameras)
      cam.protected = list(prot[cam.name]).map((x) => ({ from: ms(x.from), to: ms(x.to) }));
  }
  await Promise.all(state.cameras.map((c) => load_recordings(c).catch((e) => say(e.message))));
}

function set_view(from, to) {
  let span = Math.min(k_max_span, Math.max(k_min_span, to - from));
  const mid = (from + to) / 2;
  state.view = { from: mid - span / 2, to: mid + span / 2 };
  refresh();
}

function svg_x(svg, ev) {
  const b = svg.getBoundingClientRect();
  return ((ev.clientX - b.left) / b.width) * k_w;
}

function wire_timeline(cam) {
  const svg = cam.svg;
  let down = null;
  svg.addEventListener('pointerdown', (ev) => {
    down = { x: svg_x(svg, ev), moved: false };
    svg.setPointerCapture(ev.pointerId);
  });
  svg.addEventListener('pointermove', (ev) => {
    if (!down) return;
    const x = svg_x(svg, ev);
    if (Math.abs(x - down.x) > 4) down.moved = true;
    if (down.moved) {
      state.current = cam;
      mark_current();
      const a = t_of(Math.min(x, down.x)), b = t_of(Math.max(x, down.x));
      state.selection = { from: a, to: b };
      draw_all();
    }
  });
  svg.addEventListener('pointerup', (ev) => {
    if (!down) return;
    const moved = down.moved;
    const x = svg_x(svg, ev);
    down = null;
    if (!moved) play_at(cam, t_of(x));
  });
  svg.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    const t = t_of(svg_x(svg, ev));
    const f = ev.deltaY > 0 ? 1.5 : 1 / 1.5;
    set_view(t - (t - state.view.from) * f, t + (state.view.to - t) * f);
  }, { passive: false });
}

function add_camera(ch) {
  const el = document.createElement('div');
  el.className = 'camera';
  const h = document.createElement('h2');
  h.textContent = ch.name;
  el.appendChild(h);
  const svg = document.createElementNS(svg_ns, 'svg');
  svg.setAttribute('class', 'timeline');
  svg.setAttribute('viewBox', `0 0 ${k_w} ${k_h}`);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.dataset.channel = ch.name;
  el.appendChild(svg);
  $('cameras').appendChild(el);
  const cam = { name: ch.name, first: ms(ch.first), last: ms(ch.last), runs: [], gaps: [], protected: [], steps: [],
                el, svg };
  h.addEventListener('click', () => (is_live(cam) ? play_live(cam) : play_latest(cam)));
  wire_timeline(cam);
  return cam;
}

function is_live(cam) {
  return Date.now() + state.server_skew - cam.last < k_live_ms;
}

// The newest run of the camera, from its start.
async function play_latest(cam) {
  const r = await api.recordings(cam.name, Math.max(cam.first, cam.last - 86400000), cam.last + 1);
  const runs = list(r.runs).map((x) => ({ from: ms(x.from), to: ms(x.to) }));
  const newest = runs.length ? runs[runs.length - 1] : { from: cam.first };
  play_at(cam, newest.from);
}

async function start() {
  let st;
  try {
    st = await api.status();
  } catch (e) {
    say(`no status: ${e.message}`);
    return;
  }
  if (st.now !== undefined) state.server_skew = ms(st.now) - Date.now();
  const videos = list(st.channels).filter((c) => /^h26[45]$/.test(c.kind || 'h264'));
  if (!videos.length) {
    say('the store holds no camera yet');
    return;
  }
  state.cameras = videos.map(add_camera);
  const first = state.cameras[0];
  // What the cameras hold, up to the last hour, and now.
  const end = Math.max(...state.cameras.map((c) => c.last), Date.now() + state.server_skew);
  const begin = Math.max(end - 3600000, Math.min(...state.cameras.map((c) => c.first)));
  const span = Math.max(k_min_span, (end - begin) * 1.1);
  state.view = { from: end - span, to: end + span * 0.02 };
  await refresh();
  if (is_live(first)) play_live(first);
  else await play_latest(first);
  say('');
}

// ---- buttons ---------------------------------------------------------------

for (const b of document.querySelectorAll('.zoom [data-span]')) {
  b.addEventListener('click', () => {
    const span = Number(b.dataset.span);
    const head = playing_date();
    const mid = isNaN(head) ? (state.view.from + state.view.to) / 2 : head;
    set_view(mid - span / 2, mid + span / 2);
  });
}
$('back').addEventListener('click', () => {
  const s = state.view.to - state.view.from;
  set_view(state.view.from - s / 2, state.view.to - s / 2);
});
$('forward').addEventListener('click', () => {
  const s = state.view.to - state.view.from;
  set_view(state.view.from + s / 2, state.view.to + s / 2);
});
$('live').addEventListener('click', () => {
  const cam = state.current || state.cameras[0];
  if (cam) play_live(cam);
});
$('protect').addEventListener('click', async () => {
  const cam = state.current || state.cameras[0];
  if (!cam) return;
  const r = state.selection || state.view;
  const res = await api.protect(cam.name, r.from, r.to).catch(() => null);
  say(res && res.ok ? `protected ${fmt(r.from)} to ${fmt(r.to)}` : 'the range could not be protected');
  refresh();
});
video.addEventListener('timeupdate', draw_all);
setInterval(refresh, 5000);

start();
