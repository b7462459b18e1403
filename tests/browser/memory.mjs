// The memory of a running browser, read from outside it: the proportional
// set size (PSS, shared pages split between their sharers) and the resident
// set size of a process and all its descendants, from /proc.
import { readFileSync, readdirSync } from 'node:fs';

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
}

// `root` and every process below it.
export function processTree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const parent = parentOf(Number(name));
    if (parent === null) continue;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const tree = [];
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    tree.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return tree;
}

function kilobytes(text, field) {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text);
  return match ? Number(match[1]) * 1024 : 0;
}

// What a Chromium process is, from its command line ("browser" for the one
// without a --type, else its type and utility sub-type).
function processKind(pid) {
  try {
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
    const type = args.find((a) => a.startsWith('--type='))?.slice(7);
    const sub = args.find((a) => a.startsWith('--utility-sub-type='))?.slice(19);
    return type ? (sub ? `${type}:${sub}` : type) : 'browser';
  } catch {
    return 'gone';
  }
}

// {pss, rss, byProcess: {pid: {kind, pss}}} in bytes, summed over the tree of
// `root`; processes that end while being read count as nothing.
export function treeMemory(root) {
  let pss = 0;
  let rss = 0;
  const byProcess = {};
  for (const pid of processTree(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const own = kilobytes(rollup, 'Pss');
      pss += own;
      rss += kilobytes(rollup, 'Rss');
      byProcess[pid] = { kind: processKind(pid), pss: own };
    } catch {
      // gone
    }
  }
  return { pss, rss, byProcess };
}

// The summed PSS of the processes `pids`, in bytes; a process that ends
// meanwhile counts as nothing.
export function pssOf(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      total += kilobytes(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'), 'Pss');
    } catch {
      // gone
    }
  }
  return total;
}

// Samples the tree of `root` every `intervalMs` until stop(), which resolves
// to the highest PSS and RSS seen.
export function sampleMemory(root, intervalMs = 100) {
  const peak = { pss: 0, rss: 0, samples: 0, byProcess: {} };
  const take = () => {
    const now = treeMemory(root);
    peak.pss = Math.max(peak.pss, now.pss);
    peak.rss = Math.max(peak.rss, now.rss);
    for (const [pid, { kind, pss }] of Object.entries(now.byProcess)) {
      if ((peak.byProcess[pid]?.pss ?? -1) < pss) peak.byProcess[pid] = { kind, pss };
    }
    peak.samples += 1;
  };
  take();
  const timer = setInterval(take, intervalMs);
  return {
    stop() {
      clearInterval(timer);
      take();
      return peak;
    },
  };
}

export const MiB = 1024 * 1024;
