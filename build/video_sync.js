// One control for several videos so that they play in lockstep: play and
// pause, seek, speed, and a step of one frame. The longest video is the
// clock; the others follow it and are pulled back when they drift by more
// than a frame. Every move of the clock is told to the page as a bubbling
// "lockstep-time" event ({time, duration}), and the control's seekTo(t)
// moves every video to t, so other parts of the page can follow and steer.
import { el } from './dom.js';

const FALLBACK_FRAME = 1 / 30;
const SPEEDS = [0.25, 0.5, 1, 2, 4];

export function lockstep(videos, { label }) {
  let frame = FALLBACK_FRAME;
  let measured = null;
  const clock = () => videos.reduce((a, b) => ((b.duration || 0) > (a.duration || 0) ? b : a));
  const duration = () => Math.max(0, ...videos.map((v) => v.duration || 0));

  const play = el('button', { type: 'button', class: 'button button-small', 'aria-label': `Play ${label}` }, 'Play');
  const back = el('button', { type: 'button', class: 'button button-small', 'aria-label': 'One frame back' }, '◀ Frame');
  const forward = el('button', { type: 'button', class: 'button button-small', 'aria-label': 'One frame forward' }, 'Frame ▶');
  const seek = el('input', { type: 'range', min: '0', max: '0', step: 'any', value: '0', 'aria-label': `Position in ${label}` });
  const time = el('output', { class: 'sync-time' }, '0.00 s');
  const speed = el('select', { 'aria-label': 'Speed' },
    SPEEDS.map((s) => el('option', { value: String(s), selected: s === 1 }, `${s}×`)));
  const root = el('div', { class: 'sync-controls lockstep', role: 'group', 'aria-label': `Controls for ${label}` },
    play, back, forward, seek, time, speed);

  const setAll = (t) => {
    for (const v of videos) v.currentTime = Math.min(t, v.duration || t);
    show(t);
  };
  const show = (t) => {
    seek.max = String(duration());
    seek.value = String(t);
    time.textContent = `${t.toFixed(2)} s`;
    root.dispatchEvent(new CustomEvent('lockstep-time', { bubbles: true, detail: { time: t, duration: duration() } }));
  };
  const playing = () => videos.some((v) => !v.paused && !v.ended);
  const updatePlayLabel = () => {
    play.textContent = playing() ? 'Pause' : 'Play';
    play.setAttribute('aria-label', `${playing() ? 'Pause' : 'Play'} ${label}`);
  };

  play.addEventListener('click', () => {
    if (playing()) {
      for (const v of videos) v.pause();
      setAll(clock().currentTime);
    } else {
      let t = clock().currentTime;
      if (t >= duration() - frame / 2) t = 0;
      setAll(t);
      for (const v of videos) if (t < (v.duration || Infinity)) v.play().catch(() => {});
    }
  });
  // A step while the frame length is still being measured waits for it.
  const step = async (n) => {
    for (const v of videos) v.pause();
    if (measured === null && learning) await learning;
    setAll(Math.min(duration(), Math.max(0, clock().currentTime + n * frame)));
  };
  back.addEventListener('click', () => step(-1));
  forward.addEventListener('click', () => step(1));
  seek.addEventListener('input', () => setAll(Number(seek.value)));
  speed.addEventListener('change', () => { for (const v of videos) v.playbackRate = Number(speed.value); });

  // Stepping may come before any play: the frame length is measured at once
  // on a copy of the first video that plays unseen.
  let learning = null;
  const learnFrame = (v) => {
    if (learning || measured !== null || !('requestVideoFrameCallback' in HTMLVideoElement.prototype)) return;
    learning = measureFrameLength(v.currentSrc || v.src).then((d) => {
      if (d !== null && measured === null) {
        measured = d;
        frame = d;
      }
    });
  };
  // At the end the readout shows the end, not the last frame drawn.
  const onEnded = () => {
    updatePlayLabel();
    if (!playing()) show(clock().currentTime);
  };
  for (const v of videos) {
    v.addEventListener('loadedmetadata', () => {
      show(clock().currentTime);
      learnFrame(v);
    });
    v.addEventListener('play', updatePlayLabel);
    v.addEventListener('pause', updatePlayLabel);
    v.addEventListener('ended', onEnded);
  }
  root.seekTo = (t) => {
    for (const v of videos) v.pause();
    setAll(Math.min(duration(), Math.max(0, t)));
  };
  root.duration = duration;
  clockLoop();
  return root;

  // While playing, followers are held to the clock; the frame length is
  // measured from the media times of two successive frames where the browser
  // reports them (a removed video presents no frames, so its callback ends).
  function clockLoop() {
    if (!('requestVideoFrameCallback' in HTMLVideoElement.prototype)) {
      for (const v of videos) v.addEventListener('timeupdate', follow);
      return;
    }
    for (const v of videos) {
      let lastMedia = null;
      let lastCount = null;
      // A seek presents a frame far from the last one: start over after it.
      v.addEventListener('seeking', () => { lastMedia = null; });
      const onFrame = (_now, meta) => {
        if (lastMedia !== null && !v.paused && meta.presentedFrames === lastCount + 1) {
          const d = meta.mediaTime - lastMedia;
          // The shortest gap seen is one frame; longer ones had frames dropped.
          if (d > 0.001 && d < 1) measured = measured === null ? d : Math.min(measured, d);
          frame = measured ?? FALLBACK_FRAME;
        }
        lastMedia = meta.mediaTime;
        lastCount = meta.presentedFrames;
        follow();
        v.requestVideoFrameCallback(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
    }
  }

  function follow() {
    const c = clock();
    if (!c.paused) show(c.currentTime);
    for (const v of videos) {
      if (v === c || c.paused) continue;
      const t = Math.min(c.currentTime, v.duration || 0);
      if (Math.abs(v.currentTime - t) > frame) v.currentTime = t;
    }
  }
}

// The gap between the media times of two successive frames of the video at
// src, played muted off the page; null when it can't be told in time.
const PROBE_FRAMES = 4;
const PROBE_MS = 3000;
function measureFrameLength(src) {
  return new Promise((resolve) => {
    const probe = document.createElement('video');
    let shortest = null;
    let seen = 0;
    let last = null;
    const finish = () => {
      clearTimeout(timer);
      probe.pause();
      probe.removeAttribute('src');
      probe.load();
      resolve(shortest);
    };
    const timer = setTimeout(finish, PROBE_MS);
    const onFrame = (_now, meta) => {
      if (last !== null && meta.presentedFrames === last.count + 1) {
        const d = meta.mediaTime - last.time;
        if (d > 0.001 && d < 1) shortest = shortest === null ? d : Math.min(shortest, d);
      }
      last = { time: meta.mediaTime, count: meta.presentedFrames };
      seen += 1;
      if (seen >= PROBE_FRAMES && shortest !== null) finish();
      else probe.requestVideoFrameCallback(onFrame);
    };
    probe.muted = true;
    probe.playsInline = true;
    probe.src = src;
    probe.requestVideoFrameCallback(onFrame);
    probe.play().catch(finish);
  });
}
