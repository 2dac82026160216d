// Where a process's resident memory goes, from /proc/<pid>/smaps_rollup and /proc/<pid>/smaps:
// the heap, the malloc arenas of threads, thread stacks, other anonymous mappings (large
// allocations: frame buffers, read buffers), libraries' text and data, shared memory (XShm), and
// the largest single mappings. Usage:
//   node bench/rss_breakdown.mjs PID [LABEL]
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

const KIB_FIELDS = ['Size', 'Rss', 'Pss', 'Private_Dirty', 'Anonymous', 'Swap'];

// The mappings of /proc/<pid>/smaps: { start, end, perms, path, Size, Rss, ... } (KiB).
export function readSmaps(pid) {
  const maps = [];
  let cur = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      cur = { start: BigInt(`0x${head[1]}`), end: BigInt(`0x${head[2]}`), perms: head[3], path: head[4].trim() };
      for (const f of KIB_FIELDS) cur[f] = 0;
      maps.push(cur);
      continue;
    }
    const field = /^(\w+):\s+(\d+) kB$/.exec(line);
    if (field && cur && KIB_FIELDS.includes(field[1])) cur[field[1]] = Number(field[2]);
  }
  return maps;
}

export function readRollup(pid) {
  const out = {};
  for (const line of fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
    const m = /^(\w+):\s+(\d+) kB$/.exec(line);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

const isAnon = (m) => m.path === '' || m.path.startsWith('[anon');

// Names each mapping's kind. Anonymous mappings are told apart by their neighbours: a thread's
// stack sits just above its guard page (a small inaccessible mapping); a malloc arena is a
// read-write start followed by the inaccessible rest of its 64 MiB (or 128 MiB) reservation.
export function classify(maps, program) {
  return maps.map((m, i) => {
    const prev = maps[i - 1];
    const next = maps[i + 1];
    let kind;
    if (m.path === '[heap]') kind = 'heap (brk)';
    else if (m.path === '[stack]') kind = 'main thread stack';
    else if (m.path.startsWith('[')) kind = 'kernel ([vdso], [vvar], ...)';
    else if (m.path.startsWith('/SYSV') || m.path.startsWith('/dev/shm') || m.path.startsWith('/memfd:')) kind = 'shared memory (XShm, memfd)';
    else if (!isAnon(m)) {
      const own = program && m.path === program;
      const lib = own ? 'program' : /\.so(\.|$)/.test(m.path) || m.path.includes('.so.') ? 'libraries' : 'mapped files (fonts, caches, locale)';
      kind = lib === 'mapped files (fonts, caches, locale)' ? lib : `${lib} ${m.perms.includes('x') ? 'text' : 'data'}`;
    } else if (m.perms === '---p') kind = 'guard and reserved (not resident)';
    else {
      const guardBelow = prev && prev.perms === '---p' && prev.end === m.start && prev.Size <= 64 && isAnon(prev);
      const reservedAbove = next && next.perms === '---p' && next.start === m.end && isAnon(next);
      const arenaSize = reservedAbove ? m.Size + next.Size : 0;
      if (reservedAbove && (arenaSize === 65536 || arenaSize === 131072)) kind = 'malloc arenas (threads\' heaps)';
      else if (guardBelow) kind = 'thread stacks';
      else kind = 'other anonymous (large allocations, buffers)';
    }
    return { ...m, kind };
  });
}

const mib = (kib) => (kib / 1024).toFixed(1);

// What an anonymous mapping's size suggests: a sum of screen frames (4 bytes a pixel) and 4 MiB
// blocks (read buffers), each with malloc's extra page, and a rest. The kernel merges
// neighbouring anonymous mappings, so one mapping may hold several allocations.
function sizeHint(m, frameKiB) {
  if (!m.kind.startsWith('other anonymous') || m.Size < 4096) return '';
  const frame = frameKiB + 4;
  const block = 4096 + 4;
  let best = null;
  for (let a = 0; a * frame <= m.Size; a++) {
    for (let b = 0; a * frame + b * block <= m.Size; b++) {
      const rest = m.Size - a * frame - b * block;
      if ((a || b) && (!best || rest < best.rest)) best = { a, b, rest };
    }
  }
  if (!best || best.rest >= 1024) return ` (${m.Size} KiB)`;
  const parts = [];
  if (best.a) parts.push(`${best.a} screen frame${best.a > 1 ? 's' : ''}`);
  if (best.b) parts.push(`${best.b} × 4 MiB`);
  if (best.rest) parts.push(`${best.rest} KiB`);
  return ` (${m.Size} KiB ≈ ${parts.join(' + ')})`;
}

// The breakdown as lines of text; `screen` (width × height) names the mappings a frame's size.
export function breakdown(pid, label = '', screen = { width: 1920, height: 1080 }) {
  const frameKiB = Math.ceil((screen.width * screen.height * 4) / 4096) * 4;
  const program = fs.readlinkSync(`/proc/${pid}/exe`);
  const roll = readRollup(pid);
  const maps = classify(readSmaps(pid), program);
  const threads = fs.readdirSync(`/proc/${pid}/task`);
  const names = new Map();
  for (const t of threads) {
    let n = '?';
    try {
      n = fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
    } catch { /* gone */ }
    names.set(n, (names.get(n) ?? 0) + 1);
  }
  const lines = [];
  lines.push(`RSS breakdown${label ? ` (${label})` : ''}: pid ${pid}, ${program}`);
  lines.push(`  rollup: Rss ${mib(roll.Rss)} MiB, Pss ${mib(roll.Pss)} MiB, anonymous ${mib(roll.Anonymous)} MiB, `
    + `file-backed ${mib(roll.Rss - roll.Anonymous)} MiB, shared ${mib((roll.Shared_Clean ?? 0) + (roll.Shared_Dirty ?? 0))} MiB`);
  const byKind = new Map();
  for (const m of maps) {
    const k = byKind.get(m.kind) ?? { rss: 0, size: 0, count: 0 };
    k.rss += m.Rss;
    k.size += m.Size;
    k.count++;
    byKind.set(m.kind, k);
  }
  lines.push('  by kind (resident MiB, mappings, mapped MiB):');
  for (const [kind, k] of [...byKind].sort((a, b) => b[1].rss - a[1].rss)) {
    if (k.rss === 0 && kind.startsWith('guard')) continue;
    lines.push(`    ${mib(k.rss).padStart(7)}  ${String(k.count).padStart(4)}  ${mib(k.size).padStart(8)}  ${kind}`);
  }
  const libs = new Map();
  for (const m of maps) {
    if (!m.kind.startsWith('libraries') && !m.kind.startsWith('program')) continue;
    const name = m.path.split('/').pop();
    const l = libs.get(name) ?? { text: 0, data: 0 };
    if (m.kind.endsWith('text')) l.text += m.Rss;
    else l.data += m.Rss;
    libs.set(name, l);
  }
  lines.push('  largest libraries (resident MiB: text + data):');
  for (const [name, l] of [...libs].sort((a, b) => b[1].text + b[1].data - a[1].text - a[1].data).slice(0, 12)) {
    lines.push(`    ${mib(l.text + l.data).padStart(7)}  ${mib(l.text)} + ${mib(l.data)}  ${name}`);
  }
  lines.push('  largest mappings (resident MiB of mapped MiB, kind):');
  for (const m of [...maps].sort((a, b) => b.Rss - a.Rss).slice(0, 15)) {
    lines.push(`    ${mib(m.Rss).padStart(7)} of ${mib(m.Size).padStart(7)}  ${m.perms}  ${m.kind}${sizeHint(m, frameKiB)}`
      + `${m.path && !isAnon(m) ? ` ${m.path}` : ''}`);
  }
  lines.push(`  threads: ${threads.length}: ${[...names].map(([n, c]) => (c > 1 ? `${n} ×${c}` : n)).join(', ')}`);
  return lines.join('\n');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [pid, label] = process.argv.slice(2);
  if (!pid) {
    console.error('usage: node bench/rss_breakdown.mjs PID [LABEL]');
    process.exit(2);
  }
  console.log(breakdown(pid, label));
}
