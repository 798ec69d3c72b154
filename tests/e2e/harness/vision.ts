// The camera loop's object detector in end-to-end tests. Its model (efficientdet_lite0.tflite) cannot be had
// on these machines, so test builds let a test put a scripted task in its place (never in release or dev
// builds). The script answers a "cell phone" on frames at or after `phoneFromMs` of the page clock.
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Page } from 'puppeteer-core';

export interface ObjectScript {
  // Page-clock time from which every sample shows a phone with this score; never when absent.
  phoneFromMs?: number;
  phoneScore?: number;
}

export async function scriptObjectTask(page: Page, script: ObjectScript = {}): Promise<void> {
  const install = (s: ObjectScript) => {
    (window as unknown as { __lumedrixScriptedObjectTask: () => unknown }).__lumedrixScriptedObjectTask = () => ({
      detectForVideo: (_view: unknown, ts: number) => ({
        detections:
          s.phoneFromMs !== undefined && ts >= s.phoneFromMs
            ? [{ categories: [{ categoryName: 'cell phone', score: s.phoneScore ?? 0.9 }] }]
            : [],
      }),
      close: () => undefined,
    });
  };
  await page.evaluateOnNewDocument(install, script);
  await page.evaluate(install, script);
}

// The vision model folder for UI builds: LUMEDRIX_VISION_MODEL_DIR, else ../shared/models beside the
// repository when it exists; without one the models would load from the public model storage.
export function visionModelDir(repoRoot: string): string | undefined {
  const configured = process.env.LUMEDRIX_VISION_MODEL_DIR;
  if (configured) return configured;
  const beside = resolve(join(repoRoot, '../shared/models'));
  return existsSync(beside) ? beside : undefined;
}
