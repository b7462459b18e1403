// A large original served by the platforms' test server without holding it:
// deterministic bytes (an MP4 file type box, then blocks that differ from
// each other), made as they are sent, with their SHA-256 known beforehand.
import { createHash } from 'node:crypto';

const BLOCK = 1024 * 1024;
const HEAD = Buffer.concat([Buffer.from('000000186674797069736f6d00000200', 'hex'), Buffer.from('isommp41')]);

function block(index) {
  const bytes = Buffer.alloc(BLOCK);
  let state = (index * 2654435761 + 1) >>> 0;
  for (let i = 0; i < BLOCK; i += 4) {
    state = (state * 1664525 + 1013904223) >>> 0;
    bytes.writeUInt32LE(state, i);
  }
  if (index === 0) HEAD.copy(bytes);
  return bytes;
}

// {size, sha256, route}: the route handler streams `size` bytes.
export function bigOriginal(size) {
  const blocks = Math.ceil(size / BLOCK);
  const hash = createHash('sha256');
  for (let i = 0; i < blocks; i += 1) hash.update(block(i).subarray(0, Math.min(BLOCK, size - i * BLOCK)));
  const route = (req, res) => {
    res.writeHead(200, { 'content-type': 'video/mp4', 'content-length': String(size), 'cache-control': 'no-store' });
    let index = 0;
    const more = () => {
      while (index < blocks) {
        const bytes = block(index).subarray(0, Math.min(BLOCK, size - index * BLOCK));
        index += 1;
        if (!res.write(bytes)) {
          res.once('drain', more);
          return;
        }
      }
      res.end();
    };
    more();
  };
  return { size, sha256: hash.digest('hex'), route };
}
