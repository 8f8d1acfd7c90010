// The viewer: the mosaic's pyramid in OpenSeadragon, one outline per frame
// above it in image pixels, the summary panel, the legend and the details
// of a clicked frame. Its data comes inline as mosaicData.
(function () {
  "use strict";
  const data = mosaicData;
  const svgNs = "http://www.w3.org/2000/svg";
  const frameGroup = document.getElementById("frames");
  const [canvasWidth, canvasHeight] = data.canvas;
  const [frameWidth, frameHeight] = data.frame;

  const legendTexts = {
    good: "registered, clear match",
    fair: "weaker match or larger move",
    poor: "weak match or far move: worth a look",
    nominal: "nothing to match: kept at nominal place",
    placed: "first of its group, at nominal place",
    skipped: "skipped",
  };
  const kinds = { p: "placed first of its group", r: "registered", s: "skipped" };

  function element(tag, attributes, text) {
    const e = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) e.setAttribute(name, value);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The outlines: drawn at once, independent of the tiles, in bands of
  // rows; bands out of view are not drawn, so that a long pipe's hundreds
  // of thousands of outlines cost only those in view.
  const bandHeight = 4 * frameHeight;
  const bands = [];
  function bandOf(y) {
    const index = Math.max(0, Math.floor(y / bandHeight));
    while (bands.length <= index) {
      const g = document.createElementNS(svgNs, "g");
      g.setAttribute("class", "band");
      frameGroup.appendChild(g);
      bands.push({ element: g, shown: true });
    }
    return bands[index];
  }
  const outlines = data.frames.map(function (f, index) {
    const r = document.createElementNS(svgNs, "rect");
    r.setAttribute("class", "outline " + f.c);
    r.setAttribute("x", f.x);
    r.setAttribute("y", f.y);
    r.setAttribute("width", frameWidth);
    r.setAttribute("height", frameHeight);
    r.setAttribute("data-index", index);
    if (f.n >= 0) r.setAttribute("data-number", f.n);
    bandOf(f.y).element.appendChild(r);
    return r;
  });
  // Shows the bands that reach into image rows top..bottom.
  function showBands(top, bottom) {
    bands.forEach(function (band, index) {
      const shown = (index + 1) * bandHeight + frameHeight > top && index * bandHeight < bottom;
      if (shown !== band.shown) {
        band.shown = shown;
        band.element.style.display = shown ? "" : "none";
      }
    });
  }

  // The panel: the summary's figures, closure errors when there are any, the legend.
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
  if (Array.isArray(data.closure)) {
    const closure = document.getElementById("closure");
    closure.appendChild(element("div", {}, "closure errors (pixels):"));
    const list = element("div", { id: "closure-errors" });
    list.textContent = data.closure.map(function (e) { return e.toFixed(2); }).join(", ");
    closure.appendChild(list);
  }
  const legend = document.getElementById("legend");
  for (const [cls, text] of Object.entries(legendTexts)) {
    const li = element("li", { "data-class": cls });
    li.appendChild(element("span", { class: "swatch " + cls }));
    li.appendChild(document.createTextNode(text));
    legend.appendChild(li);
  }

  // Outlines on or off; "#no-outlines" in the address opens with them off.
  const toggle = document.getElementById("show-outlines");
  function showOutlines(on) {
    toggle.checked = on;
    document.getElementById("outlines").style.display = on ? "" : "none";
  }
  toggle.addEventListener("change", function () { showOutlines(toggle.checked); });
  showOutlines(window.location.hash !== "#no-outlines");

  // The frame under an image point: the last drawn one whose outline holds it.
  function frameAt(x, y) {
    for (let i = data.frames.length - 1; i >= 0; --i) {
      const f = data.frames[i];
      if (x >= f.x && x < f.x + frameWidth && y >= f.y && y < f.y + frameHeight) return i;
    }
    return -1;
  }

  function showDetails(index) {
    const details = document.getElementById("details");
    details.textContent = "";
    if (index < 0) {
      details.textContent = "Click an outline to see its frame.";
      return;
    }
    const f = data.frames[index];
    const lines = [
      kinds[f.k] + (f.n >= 0 ? " (evaluation " + f.n + ")" : ""),
      f.s,
      "nominal place: " + f.nx + ", " + f.ny,
      "final place: " + f.x + ", " + f.y,
      "offset: " + (f.x - f.nx) + ", " + (f.y - f.ny),
    ];
    if (f.k === "r") lines.push("score: " + f.sc + (f.kn ? " (kept at nominal place)" : ""));
    if (f.r !== undefined) lines.push("largest link residual: " + f.r.toFixed(2) + " px");
    if (f.cause) lines.push("skipped: " + f.cause);
    for (const line of lines) details.appendChild(element("div", {}, line));
    if (f.e) {
      const links = element("div");
      links.appendChild(element("a", { href: "../hodnotenie/" + f.n + "src.png", target: "_blank" },
                                "frame"));
      links.appendChild(element("a", { href: "../hodnotenie/" + f.n + "dst.png", target: "_blank" },
                                "after the blend"));
      details.appendChild(links);
    }
  }

  // One outline at a time carries each of "hover" and "chosen".
  const marked = {};
  function mark(index, cls) {
    if (marked[cls] === index) return;
    if (marked[cls] >= 0) outlines[marked[cls]].classList.remove(cls);
    marked[cls] = index;
    if (index >= 0) outlines[index].classList.add(cls);
  }

  if (typeof OpenSeadragon === "undefined") {
    document.getElementById("details").textContent = "OpenSeadragon did not load.";
    return;
  }

  const viewer = OpenSeadragon({
    element: document.getElementById("mosaic"),
    prefixUrl: "openseadragon/images/",
    drawer: "canvas",
    showNavigator: true,
    navigatorPosition: "BOTTOM_LEFT",
    // A new window size keeps the scale and the centre: the mosaic stays at
    // full width when only the height changes.
    preserveImageSizeOnResize: true,
    gestureSettingsMouse: { clickToZoom: false },
    tileSources: {
      Image: {
        xmlns: "http://schemas.microsoft.com/deepzoom/2008",
        Url: data.tiles.url,
        Format: data.tiles.format,
        Overlap: String(data.tiles.overlap),
        TileSize: String(data.tiles.size),
        Size: { Width: String(canvasWidth), Height: String(canvasHeight) },
      },
    },
  });

  // Opening view: the whole width of the mosaic; from its top when it is
  // taller than the window, else in the middle of it.
  function openingBounds() {
    const size = viewer.viewport.getContainerSize();
    const height = size.y / Math.max(size.x, 1);
    const imageHeight = canvasHeight / canvasWidth;
    return new OpenSeadragon.Rect(0, Math.min(0, (imageHeight - height) / 2), 1, height);
  }
  viewer.viewport.goHome = function (immediately) {
    this.fitBounds(openingBounds(), immediately);
  };

  // The outlines follow the view: one transform from image pixels to the screen.
  function follow() {
    const vp = viewer.viewport;
    const origin = vp.imageToViewerElementCoordinates(new OpenSeadragon.Point(0, 0));
    const right = vp.imageToViewerElementCoordinates(new OpenSeadragon.Point(canvasWidth, 0));
    const scale = (right.x - origin.x) / canvasWidth;
    frameGroup.setAttribute("transform",
                            "translate(" + origin.x + " " + origin.y + ") scale(" + scale + ")");
    // The part of the mosaic in view, in image pixels, for a look from outside.
    const shown = vp.viewportToImageRectangle(vp.getBounds(true));
    viewer.element.setAttribute("data-view", [shown.x, shown.y, shown.width, shown.height]
                                .map(function (v) { return Math.round(v); }).join(" "));
    showBands(shown.y, shown.y + shown.height);
  }
  // "#frame=N" in the address opens on the frame with evaluation number N,
  // chosen, with a frame's margin around it.
  function frameOfAddress() {
    const m = /^#frame=(\d+)$/.exec(window.location.hash);
    if (!m) return -1;
    return data.frames.findIndex(function (f) { return f.n === Number(m[1]); });
  }
  viewer.addHandler("open", function () {
    const index = frameOfAddress();
    if (index < 0) {
      viewer.viewport.goHome(true);
    } else {
      const f = data.frames[index];
      viewer.viewport.fitBounds(viewer.viewport.imageToViewportRectangle(
          f.x - frameWidth, f.y - frameHeight, 3 * frameWidth, 3 * frameHeight), true);
      mark(index, "chosen");
      showDetails(index);
    }
    follow();
  });
  viewer.addHandler("update-viewport", follow);
  viewer.addHandler("resize", follow);

  function imagePointOf(position) {
    return viewer.viewport.viewerElementToImageCoordinates(position);
  }
  viewer.addHandler("canvas-click", function (event) {
    if (!event.quick) return;
    const p = imagePointOf(event.position);
    const index = frameAt(p.x, p.y);
    mark(index, "chosen");
    showDetails(index);
  });
  new OpenSeadragon.MouseTracker({
    element: viewer.canvas,
    moveHandler: function (event) {
      const p = imagePointOf(event.position);
      mark(frameAt(p.x, p.y), "hover");
    },
  });
})();
