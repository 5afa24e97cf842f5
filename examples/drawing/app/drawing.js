// A small drawing app that keeps its drawings as .ovdraw files (JSON strokes) through the
// desktop bridge.
'use strict';

const desktop = window.orvaneDesktop;
const canvas = document.getElementById('canvas');
const context = canvas.getContext('2d');
const status = document.getElementById('status');
const filters = [{name: 'Drawings', extensions: ['ovdraw']}];

let strokes = [];
let current = null;
let path = null;
// Strokes below the floor came with the drawing: Undo takes back only what was drawn here.
let undoFloor = 0;
// The drawing as last opened or saved: its stroke count, its last stroke, and whether it is in
// a file. Strokes are only added and taken back, so these two tell whether anything changed.
let saved = {count: 0, last: null, inFile: true};

function say(text, isError) {
  status.textContent = text;
  status.classList.toggle('error', !!isError);
}

function fileName(p) {
  return p ? p.split('/').pop() : 'Untitled';
}

function lastStroke() {
  return strokes.length ? strokes[strokes.length - 1] : null;
}

function markSaved(inFile) {
  saved = {count: strokes.length, last: lastStroke(), inFile};
}

function unsaved() {
  return !saved.inFile || strokes.length !== saved.count || lastStroke() !== saved.last;
}

function showTitle() {
  document.title = (unsaved() ? '• ' : '') + fileName(path) + ' — Tessaly Drawing';
  document.getElementById('undo').disabled = strokes.length <= undoFloor;
}

// A whole new drawing on the canvas: nothing to take back.
function startDrawing(newStrokes, newPath, inFile) {
  strokes = newStrokes;
  path = newPath;
  undoFloor = strokes.length;
  markSaved(inFile);
  redraw();
  showTitle();
}

function resize() {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(canvas.clientWidth * ratio);
  canvas.height = Math.round(canvas.clientHeight * ratio);
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  redraw();
}

function drawStroke(stroke) {
  if (stroke.points.length === 0) return;
  context.strokeStyle = stroke.color;
  context.lineWidth = stroke.width;
  context.lineCap = 'round';
  context.lineJoin = 'round';
  context.beginPath();
  const [x0, y0] = stroke.points[0];
  context.moveTo(x0, y0);
  for (const [x, y] of stroke.points.slice(1)) context.lineTo(x, y);
  if (stroke.points.length === 1) context.lineTo(x0 + 0.01, y0);
  context.stroke();
}

function redraw() {
  context.clearRect(0, 0, canvas.width, canvas.height);
  strokes.forEach(drawStroke);
}

function point(event) {
  const box = canvas.getBoundingClientRect();
  return [Math.round(event.clientX - box.left), Math.round(event.clientY - box.top)];
}

canvas.addEventListener('pointerdown', (event) => {
  canvas.setPointerCapture(event.pointerId);
  current = {
    color: document.getElementById('color').value,
    width: Number(document.getElementById('width').value),
    points: [point(event)],
  };
  strokes.push(current);
  redraw();
});
canvas.addEventListener('pointermove', (event) => {
  if (!current) return;
  current.points.push(point(event));
  redraw();
});
canvas.addEventListener('pointerup', () => {
  if (!current) return;
  current = null;
  showTitle();
});

function encode() {
  return new TextEncoder().encode(JSON.stringify({format: 'ovdraw', version: 1, strokes}));
}

function isPoint(p) {
  return Array.isArray(p) && p.length === 2 && Number.isFinite(p[0]) && Number.isFinite(p[1]);
}

function isStroke(s) {
  return s !== null && typeof s === 'object' && typeof s.color === 'string' &&
    Number.isFinite(s.width) && Array.isArray(s.points) && s.points.every(isPoint);
}

// The strokes of a drawing; anything else, whatever it is, is "not a drawing".
function decode(bytes) {
  let data = null;
  try {
    data = JSON.parse(new TextDecoder().decode(bytes));
  } catch (e) {
    // not JSON at all
  }
  if (data === null || typeof data !== 'object' || data.format !== 'ovdraw' ||
      !Array.isArray(data.strokes) || !data.strokes.every(isStroke)) {
    throw new Error('This file is not a Tessaly drawing.');
  }
  return data.strokes;
}

async function openPath(p) {
  try {
    startDrawing(decode(await desktop.readFile(p)), p, true);
    say('Opened ' + fileName(p));
  } catch (e) {
    say('Could not open ' + fileName(p) + ': ' + e.message, true);
  }
}

async function saveTo(p) {
  try {
    const bytes = encode();
    const written = {count: strokes.length, last: lastStroke()};
    await desktop.writeFile(p, bytes);
    path = p;
    // What was written, even when strokes were drawn while it was being written.
    saved = {...written, inFile: true};
    showTitle();
    say('Saved ' + fileName(p));
  } catch (e) {
    say('Could not save: ' + e.message, true);
  }
}

async function saveAs() {
  const chosen = await desktop.saveDialog({
    title: 'Save drawing',
    defaultPath: path || 'Untitled.ovdraw',
    filters,
  });
  // Only the chosen path is granted, so it is used exactly as chosen.
  if (chosen) await saveTo(chosen);
}

document.getElementById('new').onclick = () => {
  startDrawing([], null, true);
  say('');
};
document.getElementById('open').onclick = async () => {
  const picked = await desktop.openDialog({title: 'Open drawing', filters});
  if (picked && picked.length) await openPath(picked[0]);
};
document.getElementById('save').onclick = () => (path ? saveTo(path) : saveAs());
document.getElementById('save-as').onclick = saveAs;
document.getElementById('undo').onclick = () => {
  if (strokes.length <= undoFloor) return;
  strokes.pop();
  redraw();
  showTitle();
};

// What the cloud panel (cloud.js) needs of the drawing.
window.tessalyDrawing = {
  name: () => fileName(path).replace(/\.ovdraw$/, ''),
  bytes: encode,
  load(bytes, name) {
    try {
      startDrawing(decode(bytes), null, false);
      say('Opened ' + name + ' from the cloud');
    } catch (e) {
      say('Could not open ' + name + ': ' + e.message, true);
    }
  },
};

window.addEventListener('resize', resize);
resize();
showTitle();

if (desktop) {
  desktop.onOpenFiles((paths) => openPath(paths[0]));
  desktop.launchFiles().then((paths) => {
    if (paths.length) openPath(paths[0]);
  });
} else {
  say('Run this page in the Orvane desktop shell to open and save files.', true);
}
