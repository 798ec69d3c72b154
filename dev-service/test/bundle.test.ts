import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { bundle } from '../src/bundle.ts';

describe('bundle', () => {
  const dir = mkdtempSync(join(tmpdir(), 'lumedrix-bundle-'));
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it('inlines imports and strips types; a broken entry is an error naming it, and a fixed one builds', async () => {
    writeFileSync(join(dir, 'names.ts'), "export const NAMES = ['a', 'b'] as const;\n");
    const entry = join(dir, 'entry.ts');
    writeFileSync(entry, "import { NAMES } from './names.ts';\nconst shown: string = NAMES.join(',');\ndocument.title = shown;\n");
    const text = new TextDecoder().decode(await bundle(entry));
    expect(text).toContain('["a", "b"]');
    expect(text).not.toMatch(/import|: string|as const/);

    const broken = join(dir, 'broken.ts');
    writeFileSync(broken, 'const x: = 1;\n');
    await expect(bundle(broken)).rejects.toThrow(/broken\.ts/);
    // The failure is not remembered: the developer's fix is picked up on the next request.
    writeFileSync(broken, 'const x = 1;\nconsole.log(x);\n');
    expect(new TextDecoder().decode(await bundle(broken))).toContain('console.log');
  });
});
