import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Service } from '../src/service.ts';
import { artifactName } from '../src/updates.ts';

describe('--offer-update', () => {
  let dir: string;
  let service: Service;
  let url: string;
  const artifact = Buffer.from([0x1f, 0x8b, 0x08, 0x00, 1, 2, 3, 4]);

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'lumedrix-offer-'));
    writeFileSync(join(dir, artifactName('0.4.0', 'linux-x86_64')), artifact);
    writeFileSync(join(dir, `${artifactName('0.4.0', 'linux-x86_64')}.minisig`), 'untrusted comment: x\nSIG\ntrusted comment: y\nGLOBAL\n');
    // An artifact without its signature is not offered; neither is anything else in the folder.
    writeFileSync(join(dir, artifactName('0.4.0', 'darwin-aarch64')), artifact);
    writeFileSync(join(dir, 'secret.txt'), 'not for download');
    service = new Service({ database: ':memory:', offerUpdate: { version: '0.4.0', dir } });
    url = await service.listen(0);
  });
  afterAll(async () => {
    await service.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('serves a manifest naming the signed artifacts, with their signatures as text', async () => {
    const answer = await fetch(`${url}/updates/latest.json`);
    expect(answer.status).toBe(200);
    const manifest = (await answer.json()) as Record<string, unknown>;
    expect(Object.keys(manifest)).toEqual(['version', 'notes', 'pub_date', 'platforms']);
    expect(manifest.version).toBe('0.4.0');
    expect(manifest.platforms).toEqual({
      'linux-x86_64': {
        url: `${url}/updates/files/lumedrix-0.4.0-linux-x86_64.tar.gz`,
        signature: 'untrusted comment: x\nSIG\ntrusted comment: y\nGLOBAL\n',
      },
    });
    const file = await fetch(`${url}/updates/files/lumedrix-0.4.0-linux-x86_64.tar.gz`);
    expect(file.status).toBe(200);
    expect(Buffer.from(await file.arrayBuffer())).toEqual(artifact);
  });

  it.each(['secret.txt', 'lumedrix-0.4.0-darwin-aarch64.tar.gz', '..%2Fsecret.txt', 'lumedrix-0.4.0-linux-x86_64.tar.gz.minisig'])(
    'serves nothing but the offered artifacts: %s',
    async (name) => {
      expect((await fetch(`${url}/updates/files/${name}`)).status).toBe(404);
    },
  );

  it('is off unless asked for', async () => {
    const plain = new Service({ database: ':memory:' });
    const base = await plain.listen(0);
    try {
      expect((await fetch(`${base}/updates/latest.json`)).status).toBe(404);
    } finally {
      await plain.close();
    }
  });
});
