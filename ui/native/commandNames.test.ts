// @vitest-environment node
// The page's command names against the native table's own: the native build writes its names to
// build/<preset>/command-names.json (scripts/test-all.sh builds the test preset before these tests run).
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, it } from 'vitest';
import { COMMAND_NAMES } from '../../protocol/constants';

const namesFile =
  process.env.LUMEDRIX_COMMAND_NAMES ?? fileURLToPath(new URL('../../build/test/command-names.json', import.meta.url));

it('names exactly the commands of the native table, each once', () => {
  if (!existsSync(namesFile)) {
    throw new Error(`${namesFile} is missing: build the native test preset first (cmake --build --preset test)`);
  }
  const native: unknown = JSON.parse(readFileSync(namesFile, 'utf8'));
  expect(Array.isArray(native)).toBe(true);
  expect([...(native as string[])].sort()).toEqual([...COMMAND_NAMES].sort());
});
