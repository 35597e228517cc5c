// Deterministic media of any size for download tests: the bytes depend only on
// the seed and the offset, so a test can compute what a complete file holds
// and the simulator can serve any range of it without keeping it.
import crypto from 'node:crypto';

const blockSize = 65536;
const blocks = new Map();

function block(seed) {
  let b = blocks.get(seed);
  if (!b) {
    const parts = [];
    let h = crypto.createHash('sha256').update(String(seed)).digest();
    for (let n = 0; n < blockSize / h.length; n++) {
      parts.push(h);
      h = crypto.createHash('sha256').update(h).digest();
    }
    b = Buffer.concat(parts);
    if (blocks.size > 64) blocks.clear();
    blocks.set(seed, b);
  }
  return b;
}

// Bytes [start, end) of the file named by seed.
export function generatedSlice(seed, start, end) {
  const base = block(seed);
  const out = Buffer.allocUnsafe(Math.max(0, end - start));
  for (let i = 0; i < out.length; i++) {
    const at = start + i;
    out[i] = base[at % blockSize] ^ ((at / blockSize) & 0xff);
  }
  return out;
}

export function generatedSha256(seed, size) {
  const h = crypto.createHash('sha256');
  for (let at = 0; at < size; at += 1 << 20) h.update(generatedSlice(seed, at, Math.min(size, at + (1 << 20))));
  return h.digest('hex');
}
