#!/usr/bin/env node
// Bundles the companion extension's content scripts.
//
// A content script cannot import modules without making them fetchable from
// the platforms' pages (web-accessible resources), which lets a page tell
// that the extension is installed. So each script in extension/content/src/
// is written with ordinary `import`s of extension/lib/ and turned here into
// one classic script, extension/content/<name>.js, which the manifest loads.
//
//   node scripts/bundle_extension.mjs           writes the bundles
//   node scripts/bundle_extension.mjs --check   fails when one is out of date
//
// The modules are our own and plain (top-level `export function|const|class`,
// no imports of their own), so the bundle is each module in a function scope
// followed by the script: readable, and without a bundler's version in it.
// Anything else in a module is refused rather than bundled wrongly.
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { basename, dirname, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const sourceDir = resolve(root, 'extension/content/src');
const outputDir = resolve(root, 'extension/content');

const IMPORT = /^import\s+(?:\{([^}]*)\}|\*\s+as\s+(\w+))\s+from\s+'([^']+)';[ \t]*\n/gm;
const EXPORT = /^export\s+(?:async\s+)?(?:function\*?|const|let|class)\s+([A-Za-z_$][\w$]*)/gm;

function moduleScope(path, variable) {
  const source = readFileSync(path, 'utf8');
  const name = relative(root, path);
  if (/^import\s/m.test(source)) throw new Error(`${name}: a bundled module may not import`);
  const names = [...source.matchAll(EXPORT)].map((m) => m[1]);
  const body = source.replace(/^export\s+/gm, '');
  if (/^\s*export\b/m.test(body) || /\bexport\s*(\{|default\b)/.test(body)) {
    throw new Error(`${name}: only top-level export declarations can be bundled`);
  }
  const indented = body.trimEnd().split('\n').map((line) => (line ? `  ${line}` : line)).join('\n');
  return `// ${name}\nconst ${variable} = (() => {\n${indented}\n  return { ${names.join(', ')} };\n})();\n`;
}

export function bundle(entryPath) {
  const source = readFileSync(entryPath, 'utf8');
  const modules = new Map();
  const bindings = [];
  const body = source.replace(IMPORT, (_, named, namespace, specifier) => {
    const path = resolve(dirname(entryPath), specifier);
    if (!modules.has(path)) modules.set(path, `module_${basename(path, '.js')}_${modules.size}`);
    const variable = modules.get(path);
    if (namespace) {
      bindings.push(`const ${namespace} = ${variable};`);
    } else {
      const parts = named.split(',').map((s) => s.trim()).filter(Boolean)
        .map((part) => part.replace(/\s+as\s+/, ': '));
      bindings.push(`const { ${parts.join(', ')} } = ${variable};`);
    }
    return '';
  });
  if (/^import\s/m.test(body)) throw new Error(`${relative(root, entryPath)}: an import this bundler does not read`);
  const scopes = [...modules].map(([path, variable]) => moduleScope(path, variable));
  return `// Built by scripts/bundle_extension.mjs from ${relative(root, entryPath)}: edit that file, not this one.\n`
    + `(() => {\n'use strict';\n\n${scopes.join('\n')}\n${bindings.join('\n')}\n\n${body.trim()}\n})();\n`;
}

export function bundles() {
  return readdirSync(sourceDir).filter((f) => f.endsWith('.js')).sort()
    .map((file) => ({ output: resolve(outputDir, file), text: bundle(resolve(sourceDir, file)) }));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const check = process.argv.includes('--check');
  let stale = 0;
  for (const { output, text } of bundles()) {
    let current = null;
    try {
      current = readFileSync(output, 'utf8');
    } catch {
      current = null;
    }
    if (current === text) continue;
    if (check) {
      console.error(`${relative(root, output)} is out of date: run node scripts/bundle_extension.mjs`);
      stale += 1;
    } else {
      writeFileSync(output, text);
      console.log(`wrote ${relative(root, output)}`);
    }
  }
  process.exitCode = stale ? 1 : 0;
}
