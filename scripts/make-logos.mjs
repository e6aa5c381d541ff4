#!/usr/bin/env node
// Writes app/assets/logos/*.svg: Korvane's own neutral provider marks (a
// geometric badge plus the provider's initials drawn as stroked paths). They
// are placeholders, not the vendors' brand marks. SVG Tiny only: QtSvg draws
// no text, masks, clip paths or filters, so letters are paths too.
//   node scripts/make-logos.mjs
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const out = join(dirname(fileURLToPath(import.meta.url)), "..", "app", "assets", "logos");

// name, shape, colours (fill, second fill), initials. "-color" marks keep
// their colours on light and dark tiles: saturated fills with white letters.
// The others are one-colour silhouettes, tinted when drawn.
const LOGOS = [
  ["alibabacloud-color", "rounded", ["#ff6a00", "#ff9a4d"], "AC"],
  ["anthropic", "ring", [], "A"],
  ["azure-color", "triangle", ["#0a78d4", "#49a9f2"], "AZ"],
  ["bedrock-color", "hexagon", ["#6b3fd1", "#b45cf0"], "BR"],
  ["cerebras-color", "circle", ["#f05a28", "#f7954f"], "CB"],
  ["cloudflare-color", "cloud", ["#f38020", "#fbad41"], "CF"],
  ["cohere-color", "circle", ["#39594d", "#d18ee2"], "CO"],
  ["deepinfra-color", "rounded", ["#2f5ee8", "#5ec2ff"], "DI"],
  ["deepseek-color", "circle", ["#4d6bfe", "#7d92ff"], "DS"],
  ["fireworks-color", "diamond", ["#6720ff", "#a673ff"], "FW"],
  ["gemini-color", "star", ["#3b7bf6", "#9b72f2"], "G"],
  ["githubcopilot", "ring", [], "GC"],
  ["groq", "rounded-outline", [], "GQ"],
  ["huggingface-color", "circle", ["#ffb000", "#ffd21e"], "HF"],
  ["kimi-color", "rounded", ["#3a4bff", "#8a96ff"], "K"],
  ["lmstudio", "bars", [], "LM"],
  ["minimax-color", "hexagon", ["#e2167e", "#fe603c"], "MM"],
  ["mistral-color", "rounded", ["#fa520f", "#ffaf00"], "M"],
  ["nebius", "hexagon-outline", [], "NB"],
  ["novita-color", "triangle", ["#16a34a", "#4ade80"], "NV"],
  ["nvidia-color", "rounded", ["#76b900", "#9ad63b"], "NI"],
  ["ollama", "circle-outline", [], "OL"],
  ["openai", "hexagon-outline", [], "OA"],
  ["openrouter", "diamond-outline", [], "OR"],
  ["qwen-color", "hexagon", ["#615ced", "#8b87f5"], "Q"],
  ["sambanova-color", "circle", ["#ee7624", "#f5a05c"], "SN"],
  ["siliconcloud-color", "diamond", ["#7c3aed", "#c084fc"], "SC"],
  ["together-color", "rounded", ["#0f6fff", "#5b9dff"], "T"],
  ["vercel", "triangle-outline", [], "V"],
  ["vertexai-color", "diamond", ["#1a73e8", "#34a853"], "VX"],
  ["xai", "rounded-outline", [], "X"],
  ["zai", "circle-outline", [], "Z"],
];

// A stroke font on a 4 x 6 grid (x right, y down): each glyph is a list of
// polylines.
const GLYPHS = {
  A: [[[0, 6], [2, 0], [4, 6]], [[0.7, 4], [3.3, 4]]],
  B: [[[0, 0], [0, 6], [3, 6], [4, 5], [4, 4], [3, 3], [0, 3]], [[0, 0], [3, 0], [3.8, 0.8], [3.8, 2.2], [3, 3]]],
  C: [[[4, 0.8], [3, 0], [1, 0], [0, 1], [0, 5], [1, 6], [3, 6], [4, 5.2]]],
  D: [[[0, 0], [0, 6], [2.5, 6], [4, 4.5], [4, 1.5], [2.5, 0], [0, 0]]],
  F: [[[4, 0], [0, 0], [0, 6]], [[0, 3], [3, 3]]],
  G: [[[4, 0.8], [3, 0], [1, 0], [0, 1], [0, 5], [1, 6], [3, 6], [4, 5], [4, 3.2], [2.3, 3.2]]],
  H: [[[0, 0], [0, 6]], [[4, 0], [4, 6]], [[0, 3], [4, 3]]],
  I: [[[2, 0], [2, 6]], [[1, 0], [3, 0]], [[1, 6], [3, 6]]],
  K: [[[0, 0], [0, 6]], [[4, 0], [0, 3.6]], [[1.3, 2.5], [4, 6]]],
  L: [[[0, 0], [0, 6], [4, 6]]],
  M: [[[0, 6], [0, 0], [2, 3.5], [4, 0], [4, 6]]],
  N: [[[0, 6], [0, 0], [4, 6], [4, 0]]],
  O: [[[1, 0], [3, 0], [4, 1], [4, 5], [3, 6], [1, 6], [0, 5], [0, 1], [1, 0]]],
  Q: [[[1, 0], [3, 0], [4, 1], [4, 5], [3, 6], [1, 6], [0, 5], [0, 1], [1, 0]], [[2.5, 4.5], [4.2, 6.2]]],
  R: [[[0, 6], [0, 0], [3, 0], [4, 1], [4, 2], [3, 3], [0, 3]], [[2, 3], [4, 6]]],
  S: [[[4, 0.8], [3, 0], [1, 0], [0, 1], [0, 2], [1, 3], [3, 3], [4, 4], [4, 5], [3, 6], [1, 6], [0, 5.2]]],
  T: [[[0, 0], [4, 0]], [[2, 0], [2, 6]]],
  V: [[[0, 0], [2, 6], [4, 0]]],
  W: [[[0, 0], [1, 6], [2, 2.5], [3, 6], [4, 0]]],
  X: [[[0, 0], [4, 6]], [[4, 0], [0, 6]]],
  Z: [[[0, 0], [4, 0], [0, 6], [4, 6]]],
};

const r = (v) => Math.round(v * 100) / 100;

// Initials centred at (cx, cy), each glyph h high.
function letters(text, cx, cy, h) {
  const s = h / 6;
  const gap = 1.6 * s;
  const width = text.length * 4 * s + (text.length - 1) * gap;
  let x0 = cx - width / 2;
  const y0 = cy - h / 2;
  const parts = [];
  for (const ch of text) {
    const glyph = GLYPHS[ch];
    if (!glyph) throw new Error(`no glyph for ${ch}`);
    for (const line of glyph) {
      parts.push("M" + line.map(([x, y]) => `${r(x0 + x * s)} ${r(y0 + y * s)}`).join(" L"));
    }
    x0 += 4 * s + gap;
  }
  return parts.join(" ");
}

function polygon(n, radius, rotate = -90) {
  const pts = [];
  for (let i = 0; i < n; i++) {
    const a = ((rotate + (360 / n) * i) * Math.PI) / 180;
    pts.push(`${r(32 + radius * Math.cos(a))} ${r(32 + radius * Math.sin(a))}`);
  }
  return "M" + pts.join(" L") + " Z";
}

function star() {
  const pts = [];
  for (let i = 0; i < 8; i++) {
    const a = ((-90 + 45 * i) * Math.PI) / 180;
    const rad = i % 2 === 0 ? 30 : 13;
    pts.push(`${r(32 + rad * Math.cos(a))} ${r(32 + rad * Math.sin(a))}`);
  }
  return "M" + pts.join(" L") + " Z";
}

const SHAPES = {
  circle: () => `<circle cx="32" cy="32" r="29"/>`,
  rounded: () => `<rect x="4" y="4" width="56" height="56" rx="14" ry="14"/>`,
  hexagon: () => `<path d="${polygon(6, 30, -90)}"/>`,
  diamond: () => `<path d="${polygon(4, 30, -90)}"/>`,
  triangle: () => `<path d="M32 3 L61 57 L3 57 Z"/>`,
  star: () => `<path d="${star()}"/>`,
  cloud: () =>
    `<path d="M16 50 C6 50 4 36 14 34 C13 22 27 16 34 24 C40 14 56 20 54 32 C63 34 62 50 52 50 Z"/>`,
};

// Where the initials sit and how tall they are, per shape.
const LETTER_BOX = {
  triangle: [32, 42, 15],
  star: [32, 32, 12],
  cloud: [34, 39, 13],
  default: [32, 32, 20],
};

function colourLogo([name, shape, [fill, fill2], initials]) {
  const [cx, cy, h] = LETTER_BOX[shape] ?? LETTER_BOX.default;
  const glyphH = initials.length > 1 && shape !== "triangle" && shape !== "star" ? h * 0.8 : h;
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny" viewBox="0 0 64 64" width="64" height="64">`,
    `<g fill="${fill}" stroke="none">${SHAPES[shape]()}</g>`,
    // A lighter band across the lower part gives the mark its second colour.
    `<path d="M6 44 L58 44 L52 54 L12 54 Z" fill="${fill2}" fill-opacity="0.55"/>`,
    `<path d="${letters(initials, cx, cy, glyphH)}" fill="none" stroke="#ffffff" stroke-width="4.2" stroke-linecap="round" stroke-linejoin="round"/>`,
    `</svg>`,
    "",
  ].join("\n");
}

const OUTLINES = {
  ring: `<circle cx="32" cy="32" r="27" fill="none" stroke="#000000" stroke-width="5"/>`,
  "circle-outline": `<circle cx="32" cy="32" r="27" fill="none" stroke="#000000" stroke-width="5"/>`,
  "rounded-outline": `<rect x="6" y="6" width="52" height="52" rx="13" ry="13" fill="none" stroke="#000000" stroke-width="5"/>`,
  "hexagon-outline": `<path d="${polygon(6, 28, -90)}" fill="none" stroke="#000000" stroke-width="5" stroke-linejoin="round"/>`,
  "diamond-outline": `<path d="${polygon(4, 29, -90)}" fill="none" stroke="#000000" stroke-width="5" stroke-linejoin="round"/>`,
  "triangle-outline": `<path d="M32 5 L59 56 L5 56 Z" fill="none" stroke="#000000" stroke-width="5" stroke-linejoin="round"/>`,
  bars: `<path d="M6 10 L58 10 M6 54 L58 54" fill="none" stroke="#000000" stroke-width="5" stroke-linecap="round"/>`,
};

function monoLogo([name, shape, , initials]) {
  const triangle = shape === "triangle-outline";
  const [cx, cy, h] = triangle ? [32, 40, 14] : [32, 32, initials.length > 1 ? 17 : 20];
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny" viewBox="0 0 64 64" width="64" height="64">`,
    OUTLINES[shape],
    `<path d="${letters(initials, cx, cy, h)}" fill="none" stroke="#000000" stroke-width="4.6" stroke-linecap="round" stroke-linejoin="round"/>`,
    `</svg>`,
    "",
  ].join("\n");
}

mkdirSync(out, { recursive: true });
for (const logo of LOGOS) {
  const svg = logo[0].endsWith("-color") ? colourLogo(logo) : monoLogo(logo);
  writeFileSync(join(out, `${logo[0]}.svg`), svg);
}
writeFileSync(
  join(out, "README.md"),
  `# Provider logos

These 32 images are Korvane's own placeholder marks: a plain geometric badge with
the provider's initials. They are not the vendors' logos or brand marks, and
they do not imitate them. They exist so every provider tile has a recognisable
picture under the names the app looks up.

They are generated: edit the table in scripts/make-logos.mjs and run
\`node scripts/make-logos.mjs\`; do not edit the SVG files by hand.
Names ending in "-color" keep their colours on light and dark tiles; the others
are one-colour silhouettes that the app tints with the palette's text colour.
`,
);
console.log(`make-logos: wrote ${LOGOS.length} logos to ${out}`);
