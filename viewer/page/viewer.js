// The viewer: one turn of the mosaic's pyramid in OpenSeadragon, wrapping at
// the seam; the frames' outlines on one canvas layer above it (a strip of
// the worst class per band of depth when zoomed out); rulers in degrees
// and depth, a cursor readout and a measuring line; the problem frames
// ranked, stepped through with n and p; a minimap of the whole depth; the
// panel with the summary, the legend and the chosen frame's details and
// links. Its data comes inline as mosaicData.
(function () {
  "use strict";
  const data = mosaicData;
  const frames = data.frames;
  const [canvasWidth, canvasHeight] = data.canvas;
  const [frameWidth, frameHeight] = data.frame;
  const map = data.map || {};
  const perDegree = map.pixelsPerDegree || 1;
  const perDepth = map.pixelsPerDepthUnit || 1;
  const origin = map.origin || [0, 0];
  const turn = Math.max(1, Math.min(map.turnPixels || canvasWidth, canvasWidth));
  const diameter = map.diameter || 0;
  const content = map.content && map.content.width > 0 ? map.content
    : { x: 0, y: 0, width: canvasWidth, height: canvasHeight };

  // Fixed values of the page.
  const outlineMinPixels = 8;       // frames shorter than this on screen: the trouble strip
  const stripRowPixels = 3;         // screen rows per band of the trouble strip
  const listedProblems = 500;       // problems listed in the panel; n and p reach all
  const tallRatio = 3;              // content this many times taller than wide: the minimap
  const rulerStepPixels = 70;       // least screen distance between labelled ticks
  const openingMargin = 0.03;       // share of the content added around it in the opening view
  const wrapTurns = 3;              // the view at most this many turns wide: the turn repeats

  const legendTexts = {
    poor: "worth a look: weak match, far move, no link kept",
    skipped: "skipped",
    fair: "weaker match or larger move",
    good: "registered, clear match",
    nominal: "nothing to match: kept at its nominal place",
    placed: "first of its group, at its nominal place",
  };
  // Drawing order: the classes that matter most end on top.
  const rank = { placed: 0, nominal: 1, good: 2, fair: 3, skipped: 4, poor: 5 };
  const classOfRank = ["placed", "nominal", "good", "fair", "skipped", "poor"];
  const kinds = { p: "placed first of its group", r: "registered", s: "skipped" };

  function element(tag, attributes, text) {
    const e = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) e.setAttribute(name, value);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function wrapX(x) { return ((x % turn) + turn) % turn; }
  function angleOf(x) { return origin[0] + x / perDegree; }
  function depthOf(y) { return origin[1] + y / perDepth; }
  function arcOfDegrees(a) { return Math.PI * diameter * a / 360; }
  function baseName(path) { return path.slice(path.lastIndexOf("/") + 1); }
  function reasonOf(f) { return f.w || (f.cause ? "skipped: " + f.cause : f.c); }

  // Frames by bands of depth, each band in drawing order.
  const bandHeight = 4 * frameHeight;
  const bands = [];
  frames.forEach(function (f, i) {
    const b = Math.max(0, Math.floor(f.y / bandHeight));
    while (bands.length <= b) bands.push([]);
    bands[b].push(i);
  });
  for (const band of bands) band.sort(function (a, b) { return rank[frames[a].c] - rank[frames[b].c]; });
  // The worst class per bin of half a frame's height, for the strip and the minimap.
  const binHeight = Math.max(1, frameHeight / 2);
  const binCount = Math.max(1, Math.ceil((canvasHeight + frameHeight) / binHeight));
  const hidden = {};
  let binWorst = new Int8Array(binCount);
  function fillBins() {
    binWorst = new Int8Array(binCount).fill(-1);
    for (const f of frames) {
      if (hidden[f.c]) continue;
      const r = rank[f.c];
      const last = Math.min(binCount - 1, Math.floor((f.y + frameHeight - 1) / binHeight));
      for (let b = Math.max(0, Math.floor(f.y / binHeight)); b <= last; ++b) {
        if (binWorst[b] < r) binWorst[b] = r;
      }
    }
  }
  fillBins();
  const problems = (data.problems || []).filter(function (i) { return i >= 0 && i < frames.length; });

  // ---- the panel ----------------------------------------------------------
  const counts = {};
  for (const f of frames) counts[f.c] = (counts[f.c] || 0) + 1;
  const panel = document.getElementById("panel");
  // A small window opens with the panel folded to its summary line.
  if (window.innerWidth < 1100 || window.innerHeight < 700) panel.classList.add("collapsed");
  document.getElementById("panel-toggle").addEventListener("click", function () {
    panel.classList.toggle("collapsed");
  });
  const summaryLine = document.getElementById("summary-line");
  summaryLine.setAttribute("data-mode", data.mode || "canvas");
  {
    const modeText = data.mode === "global" ? "global registration" : "canvas registration";
    let text = modeText + " \u00b7 " + frames.length + " frames \u00b7 ";
    if (problems.length === 0) {
      text += "no problem frames";
    } else {
      const named = problems.slice(0, 3).map(function (i) { return baseName(frames[i].s); });
      text += problems.length + (problems.length === 1 ? " problem: " : " problems: ") + named.join(", ");
      if (problems.length > named.length) text += " and " + (problems.length - named.length) + " more";
    }
    summaryLine.textContent = text;
  }
  const figures = document.getElementById("figures");
  const rows = [
    ["loaded", "snapshots loaded"], ["groups", "groups"], ["singletons", "singletons"],
    ["placed", "placed"], ["registered", "registered"], ["skipped", "skipped"],
  ];
  if ("linksKept" in data.summary) rows.push(["linksKept", "links kept"], ["linksDropped", "links dropped"]);
  for (const [key, label] of rows) {
    const tr = element("tr");
    tr.appendChild(element("td", { class: "figure", "data-figure": key }, String(data.summary[key])));
    tr.appendChild(element("td", {}, label));
    figures.appendChild(tr);
  }
  const canvasRow = element("tr");
  canvasRow.appendChild(element("td", { class: "figure", "data-figure": "canvas" },
                                canvasWidth + " x " + canvasHeight));
  canvasRow.appendChild(element("td", {}, "canvas"));
  figures.appendChild(canvasRow);
  const problemRow = element("tr");
  problemRow.appendChild(element("td", { class: "figure", "data-count": "problems" }, String(problems.length)));
  problemRow.appendChild(element("td", {}, "problem frames"));
  figures.appendChild(problemRow);
  const scaleRow = element("tr");
  scaleRow.appendChild(element("td", { class: "figure" }, perDegree + " / " + perDepth));
  scaleRow.appendChild(element("td", {}, "pixels per degree / per depth unit"));
  figures.appendChild(scaleRow);
  if (Array.isArray(data.closure) && data.closure.length > 0) {
    const closure = document.getElementById("closure");
    const values = data.closure.map(Math.abs);
    const mean = values.reduce(function (a, b) { return a + b; }, 0) / values.length;
    const worst = Math.max.apply(null, values);
    closure.appendChild(element("div", { id: "closure-summary" },
      "closure errors: " + values.length + " rings, mean " + mean.toFixed(2) + " px, worst " +
      worst.toFixed(2) + " px"));
    const more = element("details");
    more.appendChild(element("summary", {}, "each ring"));
    more.appendChild(element("div", { id: "closure-errors" },
                             data.closure.map(function (e) { return e.toFixed(2); }).join(", ")));
    closure.appendChild(more);
  }
  const legend = document.getElementById("legend");
  for (const [cls, text] of Object.entries(legendTexts)) {
    const li = element("li", { "data-class": cls, "data-count": String(counts[cls] || 0),
                               title: "click to hide or show" });
    li.appendChild(element("span", { class: "swatch " + cls }));
    li.appendChild(element("span", { class: "count" }, String(counts[cls] || 0)));
    li.appendChild(document.createTextNode(text));
    li.addEventListener("click", function () {
      hidden[cls] = !hidden[cls];
      li.classList.toggle("off", !!hidden[cls]);
      fillBins();
      redraw();
    });
    legend.appendChild(li);
  }
  const problemList = document.getElementById("problems");
  if (problems.length === 0) {
    document.getElementById("problems-box").style.display = "none";
  } else {
    problems.slice(0, listedProblems).forEach(function (index, at) {
      const f = frames[index];
      const li = element("li", { "data-index": String(index) }, baseName(f.s) + " \u2014 " + reasonOf(f));
      li.addEventListener("click", function () { problemCursor = at; select(index, true); });
      problemList.appendChild(li);
    });
    if (problems.length > listedProblems) {
      problemList.appendChild(element("li", {}, "\u2026 and " + (problems.length - listedProblems) +
                                                 " more (n steps on)"));
    }
  }

  const toggle = document.getElementById("show-outlines");
  let outlinesOn = window.location.hash !== "#no-outlines";
  toggle.checked = outlinesOn;
  toggle.addEventListener("change", function () { outlinesOn = toggle.checked; redraw(); });

  if (typeof OpenSeadragon === "undefined") {
    document.getElementById("details").textContent = "OpenSeadragon did not load.";
    return;
  }

  // ---- the view -----------------------------------------------------------
  const tall = content.height > tallRatio * Math.max(1, Math.min(content.width, turn));
  document.body.classList.toggle("tall", tall);
  // Tiles the pyramid has: blank ones were never written and are not asked for.
  const tileMaps = data.tileMaps || [];
  const source = new OpenSeadragon.DziTileSource(turn, canvasHeight, data.tiles.size, data.tiles.overlap,
                                                 data.tiles.url, data.tiles.format);
  const baseExists = source.tileExists;
  source.tileExists = function (level, x, y) {
    if (!baseExists.call(this, level, x, y)) return false;
    const bits = tileMaps[level];
    if (bits === undefined) return true;
    const columns = this.getNumTiles(level).x;
    const bit = y * columns + x;
    const digit = parseInt(bits.charAt(bit >> 2), 16);
    return !isNaN(digit) && ((digit >> (bit & 3)) & 1) === 1;
  };
  const viewer = OpenSeadragon({
    element: document.getElementById("mosaic"),
    prefixUrl: "openseadragon/images/",
    drawer: "canvas",
    showNavigator: !tall,
    navigatorPosition: "BOTTOM_RIGHT",
    navigatorOpacity: 1,
    wrapHorizontal: true,
    visibilityRatio: 0.1,
    preserveImageSizeOnResize: true,
    gestureSettingsMouse: { clickToZoom: false },
    tileSources: source,
  });
  const overlay = element("canvas", { id: "overlay" });
  viewer.canvas.appendChild(overlay);
  const minimap = document.getElementById("minimap");
  const angleRuler = document.getElementById("ruler-angle");
  const depthRuler = document.getElementById("ruler-depth");
  const readout = document.getElementById("readout");

  function sizeCanvas(c) {
    const w = Math.max(1, c.clientWidth), h = Math.max(1, c.clientHeight);
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
    }
    return c.getContext("2d");
  }
  // Image pixels to the view's screen pixels: x' = ox + s x, y' = oy + s y.
  function transform() {
    const vp = viewer.viewport;
    const o = vp.imageToViewerElementCoordinates(new OpenSeadragon.Point(0, 0), true);
    const r = vp.imageToViewerElementCoordinates(new OpenSeadragon.Point(turn, 0), true);
    return { ox: o.x, oy: o.y, s: (r.x - o.x) / turn };
  }
  function imageToScreen(x, y) {
    const t = transform();
    const box = viewer.element.getBoundingClientRect();
    return { x: box.left + t.ox + t.s * x, y: box.top + t.oy + t.s * y };
  }

  let selected = -1, hovered = -1, problemCursor = -1;
  // Zoomed out past a few turns the turn is drawn once: copies of it side
  // by side would cost a tile set each and show nothing new.
  let wrapping = true;
  let measuring = false, measureFrom = null, measureTo = null;
  let links = null;  // the global links, once links.js is read

  function strokeFrames(ctx, t, list, width, minSize) {
    const w = Math.max(frameWidth * t.s, minSize || 0), h = Math.max(frameHeight * t.s, minSize || 0);
    const viewW = overlay.width;
    for (const i of list) {
      const f = frames[i];
      const y = t.oy + t.s * f.y;
      const base = t.ox + t.s * wrapX(f.x);
      const step = t.s * turn;
      if (!wrapping) {
        ctx.rect(base, y, w, h);
        continue;
      }
      // Every copy of the turn that reaches into the view.
      const k = Math.ceil((-w - base) / step);
      for (let x = base + k * step; x < viewW; x += step) ctx.rect(x, y, w, h);
    }
    ctx.lineWidth = width;
  }
  function visibleBands(t) {
    const top = -t.oy / t.s, bottom = top + overlay.height / t.s;
    const from = Math.max(0, Math.floor((top - frameHeight) / bandHeight));
    const to = Math.min(bands.length - 1, Math.floor(bottom / bandHeight));
    return [from, to];
  }
  const frameTimes = [];
  let readyAt = null;  // when the first view was drawn, from the page's start
  function drawOverlay() {
    const started = performance.now();
    const ctx = sizeCanvas(overlay);
    ctx.clearRect(0, 0, overlay.width, overlay.height);
    const t = transform();
    if (!(t.s > 0)) return;
    if (outlinesOn) {
      if (frameHeight * t.s >= outlineMinPixels) {
        const [from, to] = visibleBands(t);
        const byClass = {};
        for (let b = from; b <= to; ++b) {
          for (const i of bands[b]) {
            const c = frames[i].c;
            if (hidden[c]) continue;
            (byClass[c] || (byClass[c] = [])).push(i);
          }
        }
        for (const c of classOfRank) {
          if (!byClass[c]) continue;
          ctx.beginPath();
          ctx.setLineDash(c === "skipped" ? [6, 4] : []);
          strokeFrames(ctx, t, byClass[c], 1.5);
          ctx.strokeStyle = data.colours[c];
          ctx.stroke();
        }
        ctx.setLineDash([]);
      } else {
        drawStrip(ctx, t);
      }
    }
    if (hovered >= 0 && outlinesOn) {
      ctx.beginPath();
      strokeFrames(ctx, t, [hovered], 3, 4);
      ctx.strokeStyle = data.colours[frames[hovered].c];
      ctx.stroke();
    }
    if (selected >= 0) {
      drawLinks(ctx, t);
      ctx.beginPath();
      strokeFrames(ctx, t, [selected], 6, 6);
      ctx.strokeStyle = "#000";
      ctx.stroke();
      ctx.beginPath();
      strokeFrames(ctx, t, [selected], 3, 6);
      ctx.strokeStyle = "#fff";
      ctx.stroke();
    }
    if (measureFrom && measureTo) {
      ctx.beginPath();
      ctx.moveTo(t.ox + t.s * measureFrom.x, t.oy + t.s * measureFrom.y);
      ctx.lineTo(t.ox + t.s * measureTo.x, t.oy + t.s * measureTo.y);
      ctx.lineWidth = 2;
      ctx.strokeStyle = "#ff0";
      ctx.stroke();
    }
    drawRulers(t);
    drawMinimap(t);
    frameTimes.push(performance.now() - started);
    if (readyAt === null) readyAt = performance.now();
    if (frameTimes.length > 2000) frameTimes.splice(0, 1000);
  }
  // Zoomed out: the worst class per band of rows, over the content's width,
  // and every problem frame at least a few pixels large.
  function drawStrip(ctx, t) {
    const left = 0, right = overlay.width;
    for (let row = 0; row < overlay.height; row += stripRowPixels) {
      const y0 = (row - t.oy) / t.s, y1 = (row + stripRowPixels - t.oy) / t.s;
      const b0 = Math.max(0, Math.floor(y0 / binHeight)), b1 = Math.min(binCount - 1, Math.floor(y1 / binHeight));
      let worst = -1;
      for (let b = b0; b <= b1; ++b) if (binWorst[b] > worst) worst = binWorst[b];
      if (worst < rank.fair) continue;
      const c = classOfRank[worst];
      ctx.fillStyle = data.colours[c];
      ctx.globalAlpha = 0.25;
      ctx.fillRect(left, row, right - left, stripRowPixels);
      ctx.globalAlpha = 1;
      ctx.fillRect(0, row, 8, stripRowPixels);
    }
    const shown = problems.filter(function (i) { return !hidden[frames[i].c]; });
    const top = -t.oy / t.s, bottom = top + overlay.height / t.s;
    for (const c of ["skipped", "poor"]) {
      ctx.beginPath();
      strokeFrames(ctx, t, shown.filter(function (i) {
        return frames[i].c === c && frames[i].y + frameHeight >= top && frames[i].y <= bottom;
      }), 2, 5);
      ctx.strokeStyle = data.colours[c];
      ctx.stroke();
    }
  }
  function drawLinks(ctx, t) {
    if (!links || selected < 0) return;
    const cx = function (i) { return wrapX(frames[i].x) + frameWidth / 2; };
    for (const l of links) {
      if (l[0] !== selected && l[1] !== selected) continue;
      const a = l[0] === selected ? l[0] : l[1], b = l[0] === selected ? l[1] : l[0];
      let bx = cx(b);
      const ax = cx(a);
      bx += turn * Math.round((ax - bx) / turn);
      ctx.beginPath();
      ctx.setLineDash(l[6] === "kept" ? [] : [5, 4]);
      ctx.moveTo(t.ox + t.s * ax, t.oy + t.s * (frames[a].y + frameHeight / 2));
      ctx.lineTo(t.ox + t.s * bx, t.oy + t.s * (frames[b].y + frameHeight / 2));
      ctx.lineWidth = 2;
      ctx.strokeStyle = l[6] === "kept" ? data.colours.good : data.colours.poor;
      ctx.stroke();
    }
    ctx.setLineDash([]);
  }
  function niceStep(least) {
    const p = Math.pow(10, Math.floor(Math.log10(least)));
    for (const m of [1, 2, 5, 10]) if (m * p >= least) return m * p;
    return 10 * p;
  }
  function decimals(step) { return Math.max(0, -Math.floor(Math.log10(step) + 1e-9)); }
  function drawRulers(t) {
    const a = sizeCanvas(angleRuler), d = sizeCanvas(depthRuler);
    const offset = viewer.element.getBoundingClientRect();
    const shift = offset.left - angleRuler.getBoundingClientRect().left;
    a.clearRect(0, 0, angleRuler.width, angleRuler.height);
    d.clearRect(0, 0, depthRuler.width, depthRuler.height);
    a.fillStyle = d.fillStyle = "#ccc";
    a.strokeStyle = d.strokeStyle = "#ccc";
    a.font = d.font = "10px sans-serif";
    const degStep = niceStep(rulerStepPixels / (t.s * perDegree));
    const firstDeg = Math.floor(angleOf(-t.ox / t.s) / degStep) * degStep;
    for (let deg = firstDeg; ; deg += degStep) {
      const x = shift + t.ox + t.s * (deg - origin[0]) * perDegree;
      if (x > angleRuler.width) break;
      a.fillRect(Math.round(x), 14, 1, 8);
      const shown = ((deg % 360) + 360) % 360;
      a.fillText(shown.toFixed(decimals(degStep)) + "\u00b0", x + 2, 11);
    }
    const depthStep = niceStep(rulerStepPixels / (t.s * perDepth));
    const top = viewer.element.getBoundingClientRect().top - depthRuler.getBoundingClientRect().top;
    const firstDepth = Math.floor(depthOf(-t.oy / t.s) / depthStep) * depthStep;
    for (let dep = firstDepth; ; dep += depthStep) {
      const y = top + t.oy + t.s * (dep - origin[1]) * perDepth;
      if (y > depthRuler.height) break;
      d.fillRect(44, Math.round(y), 8, 1);
      d.fillText(dep.toFixed(decimals(depthStep)), 2, y + 11);
    }
  }
  function drawMinimap(t) {
    if (!tall) return;
    const ctx = sizeCanvas(minimap);
    const h = minimap.height, w = minimap.width;
    ctx.fillStyle = "#222";
    ctx.fillRect(0, 0, w, h);
    const top = content.y, span = Math.max(1, content.height);
    ctx.fillStyle = "#555";
    ctx.fillRect(w / 2 - 3, 0, 6, h);
    for (let row = 0; row < h; ++row) {
      const y0 = top + span * row / h, y1 = top + span * (row + 1) / h;
      const b0 = Math.max(0, Math.floor(y0 / binHeight)), b1 = Math.min(binCount - 1, Math.floor(y1 / binHeight));
      let worst = -1;
      for (let b = b0; b <= b1; ++b) if (binWorst[b] > worst) worst = binWorst[b];
      if (worst < rank.fair) continue;
      ctx.fillStyle = data.colours[classOfRank[worst]];
      ctx.fillRect(worst >= rank.skipped ? 2 : 10, row, worst >= rank.skipped ? w - 4 : w - 20, 1);
    }
    const viewTop = (-t.oy / t.s - top) / span * h, viewHeight = overlay.height / t.s / span * h;
    ctx.strokeStyle = "#fff";
    ctx.lineWidth = 1;
    ctx.strokeRect(0.5, Math.round(viewTop) + 0.5, w - 1, Math.max(2, viewHeight));
  }
  let pending = false;
  function redraw() {
    if (pending) return;
    pending = true;
    window.requestAnimationFrame(function () { pending = false; drawOverlay(); });
  }

  // ---- choosing frames --------------------------------------------------------
  // The frame under an image point whose centre is nearest, among the shown ones.
  function frameAt(x, y) {
    const px = wrapX(x);
    let best = -1, bestDistance = Infinity;
    const from = Math.max(0, Math.floor((y - frameHeight) / bandHeight));
    const to = Math.min(bands.length - 1, Math.floor(y / bandHeight));
    for (let b = from; b <= to; ++b) {
      for (const i of bands[b]) {
        const f = frames[i];
        if (hidden[f.c] || y < f.y || y >= f.y + frameHeight) continue;
        let dx = px - wrapX(f.x);
        if (dx < 0) dx += turn;
        if (dx >= frameWidth) continue;
        const distance = Math.hypot(dx - frameWidth / 2, y - f.y - frameHeight / 2);
        if (distance < bestDistance) {
          bestDistance = distance;
          best = i;
        }
      }
    }
    return best;
  }
  function frameNamed(name) {
    let found = frames.findIndex(function (f) { return f.s === name; });
    if (found < 0) found = frames.findIndex(function (f) { return baseName(f.s) === name; });
    return found;
  }
  function pipeText(x, y) {
    const a = ((angleOf(wrapX(x)) % 360) + 360) % 360;
    let text = a.toFixed(2) + "\u00b0, depth " + depthOf(y).toFixed(2);
    if (diameter > 0) text += ", arc " + arcOfDegrees(a).toFixed(2);
    return text;
  }
  function go(index) {
    const f = frames[index];
    const vp = viewer.viewport;
    const x = wrapX(f.x) + frameWidth / 2, y = f.y + frameHeight / 2;
    const zoomed = vp.imageToViewportRectangle(x - 1.5 * frameWidth, y - 1.5 * frameHeight,
                                               3 * frameWidth, 3 * frameHeight);
    vp.fitBounds(zoomed, true);
  }
  function select(index, move) {
    selected = index;
    if (index >= 0 && move) go(index);
    showDetails(index);
    for (const li of problemList.children) {
      li.classList.toggle("current", li.getAttribute("data-index") === String(index));
    }
    if (index >= 0) {
      window.history.replaceState(null, "", "#sidecar=" + encodeURIComponent(frames[index].s));
    }
    viewer.element.setAttribute("data-selected", String(index));
    redraw();
  }
  function showDetails(index) {
    const details = document.getElementById("details");
    const inspector = document.getElementById("inspector");
    details.textContent = "";
    inspector.textContent = "";
    if (index < 0) {
      details.textContent = "Click a frame to see it.";
      return;
    }
    const f = frames[index];
    const lines = [
      kinds[f.k] + (f.n >= 0 ? " (evaluation " + f.n + ")" : ""),
      f.s,
      f.cause ? kinds.s : reasonOf(f),
      "nominal place: " + f.nx + ", " + f.ny,
      "final place: " + f.x + ", " + f.y + " (" + pipeText(f.x, f.y) + ")",
      "offset: " + (f.x - f.nx) + ", " + (f.y - f.ny),
    ];
    if (f.k === "r" && data.mode === "global") {
      lines.push("score: best link confidence " + Number(f.sc).toFixed(3));
    } else if (f.k === "r") {
      const relative = data.median > 0 ? f.sc / data.median : 1;
      lines.push("score: " + relative.toFixed(2) + " of the run's median" + (f.kn ? " (kept at nominal place)" : ""));
    }
    if (f.lk !== undefined) lines.push("links: " + f.lk + " kept, " + f.lr + " rejected");
    if (f.r !== undefined) lines.push("largest link residual: " + f.r.toFixed(2) + " px");
    if (f.cause) lines.push("skipped: " + f.cause);
    for (const line of lines) details.appendChild(element("div", {}, line));
    const anchors = element("div");
    if (f.img) anchors.appendChild(element("a", { href: f.img, target: "_blank" }, "snapshot"));
    if (f.es) anchors.appendChild(element("a", { href: f.es, target: "_blank" }, "frame"));
    if (f.ed) anchors.appendChild(element("a", { href: f.ed, target: "_blank" }, "after the blend"));
    if (anchors.children.length) details.appendChild(anchors);
    // The inspector: the snapshot itself, the frame as prepared, the links.
    if (f.img) {
      const img = element("img", { src: f.img, alt: "snapshot", id: "inspect-snapshot" });
      const size = element("div", {}, "snapshot");
      img.addEventListener("load", function () {
        size.textContent = "snapshot, " + img.naturalWidth + " x " + img.naturalHeight + " px";
      });
      inspector.appendChild(img);
      if (f.es) inspector.appendChild(element("img", { src: f.es, alt: "frame as prepared" }));
      inspector.appendChild(size);
    }
    if (data.links) withLinks(function () { linkTable(index, inspector); });
  }
  function withLinks(then) {
    if (links) return then();
    if (window.mosaicLinks) {
      links = window.mosaicLinks;
      return then();
    }
    const script = element("script", { src: "links.js" });
    script.addEventListener("load", function () { links = window.mosaicLinks || []; then(); redraw(); });
    document.body.appendChild(script);
  }
  function linkTable(index, into) {
    if (index !== selected) return;
    const table = element("table", { id: "inspect-links" });
    const head = element("tr");
    for (const h of ["with", "offset", "confidence", "residual", "status"]) head.appendChild(element("th", {}, h));
    table.appendChild(head);
    for (const l of links) {
      if (l[0] !== index && l[1] !== index) continue;
      const other = l[0] === index ? l[1] : l[0];
      const tr = element("tr", { "data-status": l[6] });
      for (const cell of [baseName(frames[other].s), l[2].toFixed(2) + ", " + l[3].toFixed(2),
                          l[4].toFixed(3), l[5] === null ? "" : Number(l[5]).toFixed(3), l[6]]) {
        tr.appendChild(element("td", {}, cell));
      }
      table.appendChild(tr);
    }
    into.appendChild(table);
  }
  function step(by) {
    if (problems.length === 0) return;
    problemCursor = problemCursor < 0 ? (by > 0 ? 0 : problems.length - 1)
      : (problemCursor + by + problems.length) % problems.length;
    select(problems[problemCursor], true);
  }

  // ---- the opening view and the address ------------------------------------------
  function openingView() {
    const vp = viewer.viewport;
    const size = vp.getContainerSize();
    const x = content.x + content.width > turn ? 0 : content.x;
    const w = Math.min(content.width, turn);
    if (tall) {
      const h = w * size.y / Math.max(size.x, 1);
      vp.fitBounds(vp.imageToViewportRectangle(x, content.y, w, h), true);
    } else {
      const mx = openingMargin * w, my = openingMargin * content.height;
      vp.fitBounds(vp.imageToViewportRectangle(x - mx, content.y - my, w + 2 * mx, content.height + 2 * my), true);
    }
  }
  viewer.viewport.goHome = function () { openingView(); };
  function applyAddress() {
    const hash = decodeURIComponent(window.location.hash);
    let m = /^#sidecar=(.+)$/.exec(hash);
    if (m) {
      const index = frameNamed(m[1]);
      if (index >= 0) return select(index, true);
    }
    m = /^#frame=(\d+)$/.exec(hash);
    if (m) {
      const index = frames.findIndex(function (f) { return f.n === Number(m[1]); });
      if (index >= 0) return select(index, true);
    }
    m = /^#view=(-?[\d.]+),(-?[\d.]+),([\d.]+)$/.exec(hash);
    if (m) {
      const vp = viewer.viewport;
      const x = (Number(m[1]) - origin[0]) * perDegree, y = (Number(m[2]) - origin[1]) * perDepth;
      vp.zoomTo(vp.imageToViewportZoom(Number(m[3])), null, true);
      vp.panTo(vp.imageToViewportCoordinates(wrapX(x), y), true);
      return;
    }
    openingView();
  }
  function viewAddress() {
    const vp = viewer.viewport;
    const c = vp.viewportToImageCoordinates(vp.getCenter(true));
    const zoom = vp.viewportToImageZoom(vp.getZoom(true));
    return "#view=" + angleOf(wrapX(c.x)).toFixed(3) + "," + depthOf(c.y).toFixed(3) + "," + zoom.toPrecision(4);
  }
  function follow() {
    const vp = viewer.viewport;
    const shown = vp.viewportToImageRectangle(vp.getBounds(true));
    const item = viewer.world.getItemAt(0);
    const wrap = shown.width <= wrapTurns * turn;
    if (item && wrap !== wrapping) {
      wrapping = wrap;
      item.wrapHorizontal = wrap;
      if (item.reset) item.reset();
      viewer.forceRedraw();
    }
    viewer.element.setAttribute("data-view", [shown.x, shown.y, shown.width, shown.height]
                                .map(function (v) { return Math.round(v); }).join(" "));
    redraw();
  }
  viewer.addHandler("open", function () {
    applyAddress();
    follow();
  });
  window.addEventListener("hashchange", applyAddress);
  viewer.addHandler("update-viewport", follow);
  viewer.addHandler("resize", follow);
  viewer.addHandler("animation-finish", function () {
    if (selected < 0 && window.location.hash.indexOf("#view=") !== 0 && window.location.hash !== "") {
      window.history.replaceState(null, "", viewAddress());
    }
  });

  function imagePointOf(position) {
    return viewer.viewport.viewerElementToImageCoordinates(position);
  }
  function showMeasurement() {
    const box = document.getElementById("measurement");
    if (!measureFrom || !measureTo) {
      box.textContent = measuring ? "drag a line on the mosaic" : "";
      return;
    }
    const dAngle = (measureTo.x - measureFrom.x) / perDegree;
    const dDepth = (measureTo.y - measureFrom.y) / perDepth;
    box.setAttribute("data-dangle", String(dAngle));
    box.setAttribute("data-ddepth", String(dDepth));
    let text = "\u0394 angle " + Math.abs(dAngle).toFixed(2) + "\u00b0, \u0394 depth " + Math.abs(dDepth).toFixed(2);
    if (diameter > 0) {
      const arc = arcOfDegrees(dAngle);
      const length = Math.hypot(arc, dDepth);
      box.setAttribute("data-length", String(length));
      text += ", arc " + Math.abs(arc).toFixed(2) + ", length " + length.toFixed(2);
    }
    box.textContent = text;
  }
  function setMeasuring(on) {
    measuring = on;
    document.getElementById("measure").classList.toggle("on", on);
    viewer.setMouseNavEnabled(!on);
    if (on) {
      measureFrom = measureTo = null;
    }
    showMeasurement();
    redraw();
  }
  document.getElementById("measure").addEventListener("click", function () { setMeasuring(!measuring); });
  new OpenSeadragon.MouseTracker({
    element: viewer.canvas,
    pressHandler: function (event) {
      if (!measuring) return;
      measureFrom = imagePointOf(event.position);
      measureTo = null;
    },
    dragHandler: function (event) {
      if (!measuring || !measureFrom) return;
      measureTo = imagePointOf(event.position);
      showMeasurement();
      redraw();
    },
    releaseHandler: function (event) {
      if (!measuring || !measureFrom) return;
      measureTo = imagePointOf(event.position);
      showMeasurement();
      redraw();
    },
    moveHandler: function (event) {
      const p = imagePointOf(event.position);
      readout.textContent = pipeText(p.x, p.y);
      readout.setAttribute("data-angle", String(((angleOf(wrapX(p.x)) % 360) + 360) % 360));
      readout.setAttribute("data-depth", String(depthOf(p.y)));
      const h = outlinesOn ? frameAt(p.x, p.y) : -1;
      if (h !== hovered) {
        hovered = h;
        redraw();
      }
    },
    leaveHandler: function () {
      readout.textContent = "";
      if (hovered >= 0) {
        hovered = -1;
        redraw();
      }
    },
  });
  viewer.addHandler("canvas-click", function (event) {
    if (!event.quick || measuring) return;
    const p = imagePointOf(event.position);
    const index = frameAt(p.x, p.y);
    if (index >= 0) {
      const at = problems.indexOf(index);
      if (at >= 0) problemCursor = at;
    }
    select(index, false);
  });
  document.addEventListener("keydown", function (event) {
    if (event.target && /input|textarea/i.test(event.target.tagName)) return;
    if (event.key === "n") step(1);
    else if (event.key === "p") step(-1);
    else if (event.key === "m") setMeasuring(!measuring);
    else if (event.key === "Escape") setMeasuring(false);
  });
  function minimapGo(event) {
    const box = minimap.getBoundingClientRect();
    const y = content.y + (event.clientY - box.top) / box.height * content.height;
    const vp = viewer.viewport;
    const c = vp.viewportToImageCoordinates(vp.getCenter(true));
    vp.panTo(vp.imageToViewportCoordinates(c.x, y), true);
  }
  let minimapDrag = false;
  minimap.addEventListener("mousedown", function (e) { minimapDrag = true; minimapGo(e); });
  window.addEventListener("mousemove", function (e) { if (minimapDrag) minimapGo(e); });
  window.addEventListener("mouseup", function () { minimapDrag = false; });

  // For a look from outside (tests, benchmarks).
  window.cylmosaicViewer = {
    viewer: viewer,
    imageToScreen: imageToScreen,
    frameAt: frameAt,
    selected: function () { return selected; },
    problems: problems,
    frameTimes: frameTimes,
    readyAt: function () { return readyAt; },
    turn: turn,
    tall: tall,
    drawNow: drawOverlay,
    outlineMinPixels: outlineMinPixels,
  };
})();
