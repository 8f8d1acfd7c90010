// The frame-time part of scripts/bench-viewer: run inside the page by
// tests/support/browser.js. Zooms out from the opening view to the whole
// survey, pans down at a zoom where the outlines are drawn, and pans at the
// whole-survey zoom, one step per animation frame; returns the time between
// frames and the outline layer's own drawing time, per phase.
new Promise(function (resolve) {
  const v = cylmosaicViewer.viewer, vp = v.viewport;
  const start = vp.getZoom(true), least = vp.getMinZoom();
  const phases = [
    { name: "zoom out", frames: 120, step: function (i) { vp.zoomTo(start * Math.pow(least / start, i / 119), null, true); } },
    { name: "pan, outlines", frames: 120, begin: function () { vp.zoomTo(start / 2, null, true); },
      step: function () { vp.panBy(new OpenSeadragon.Point(0.01, 0.05), true); } },
    { name: "pan, whole survey", frames: 120, begin: function () { vp.zoomTo(least, null, true); },
      step: function () { vp.panBy(new OpenSeadragon.Point(0, 0.5), true); } },
  ];
  const out = {};
  let p = 0, i = 0, last = null, times = [], drawn = cylmosaicViewer.frameTimes.length;
  function summary(list) {
    const s = list.slice().sort(function (a, b) { return a - b; });
    const q = function (f) { return s.length ? s[Math.min(s.length - 1, Math.floor(f * s.length))] : 0; };
    return { p50: q(0.5), p95: q(0.95), max: s.length ? s[s.length - 1] : 0, n: s.length };
  }
  function frame(t) {
    if (last !== null) times.push(t - last);
    last = t;
    const phase = phases[p];
    if (i === 0 && phase.begin) phase.begin();
    phase.step(i);
    if (++i >= phase.frames) {
      out[phase.name] = { between: summary(times), layer: summary(cylmosaicViewer.frameTimes.slice(drawn)) };
      drawn = cylmosaicViewer.frameTimes.length;
      times = [];
      last = null;
      i = 0;
      if (++p >= phases.length) return resolve(JSON.stringify(out));
    }
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
})
