// ./scripts/demo.sh as a new user runs it on a machine without a display or a camera: it finds a free display
// of its own (the one Xvfb would have picked first is taken here), reaches the sign-in screen, its camera (a
// video of the demo student's registered photo) passes the identity check into a running exam, and Ctrl-C
// leaves nothing listening: not the exam service (a process group of npm, tsx and node), not the client.
// It skips where the demo cannot run: tools missing, or the dev build's service port taken by someone else.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DEMO_SERVICE_PORT, DEMO_START_MS, demoUnavailable, groupAlive, interrupt, listening, startDemo, takeFirstFreeDisplay, untilSignIn, type Demo } from '../harness/demo.js';
import { clickButton, setInput, waitForPath } from '../harness/page.js';
import { waitFor } from '../harness/processes.js';

// A frame-mode exam whose blocked list names nothing that runs here: no forced close is ever offered.
const DEMO_EXAM = 'Introduction to Psychology: Quiz 3';

const unavailable = await demoUnavailable();
if (unavailable) console.warn(`demo test skipped: ${unavailable}`);

describe.skipIf(unavailable !== null)('the demo, on a machine without a display or a camera', () => {
  let taken: { number: number; stop: () => void } | undefined;
  let demo: Demo | undefined;
  // Another exam service took the port between the check above and the demo's own: nothing to test then.
  let raced = false;

  beforeAll(async () => {
    taken = await takeFirstFreeDisplay();
    try {
      demo = await startDemo();
    } catch (error) {
      if (!String(error).includes(`port ${DEMO_SERVICE_PORT} is already in use`)) throw error;
      console.warn(`demo test skipped: port ${DEMO_SERVICE_PORT} was taken as the demo started`);
      raced = true;
    }
  }, DEMO_START_MS + 180_000);

  afterAll(async () => {
    // Whatever a failing test left running; after the Ctrl-C test nothing is.
    await demo?.dispose();
    taken?.stop();
  });

  it('takes a display of its own and shows the sign-in screen there', async (ctx) => {
    if (raced) ctx.skip();
    expect(demo!.display).not.toBe(taken!.number);
    await untilSignIn(demo!);
  });

  it('its camera, the registered photo, passes the identity check into the exam, whose camera view plays', { timeout: 300_000 }, async (ctx) => {
    if (raced) ctx.skip();
    const { page } = demo!;
    await setInput(page, '#signin-email', 'student@lumedrix.test');
    await setInput(page, '#signin-password', 'lumedrix-student');
    await clickButton(page, 'Sign in');
    await waitForPath(page, '/exams');
    const launch = await page.waitForFunction(
      (title) =>
        [...document.querySelectorAll('li.exam-card')]
          .find((card) => card.querySelector('h2')?.textContent === title)
          ?.querySelector('button:not([disabled])'),
      { timeout: 60_000 },
      DEMO_EXAM,
    );
    await (launch as unknown as { click: () => Promise<void> }).click();
    await clickButton(page, 'Start Environment Check');
    await clickButton(page, 'Continue to Identity Verification', { timeout: 60_000 });
    await clickButton(page, 'Verify and Continue', { timeout: 120_000 });
    await waitForPath(page, '/exam', 180_000);
    await page.waitForFunction(() => ((document.querySelector('video.exam-camera-view') as HTMLVideoElement | null)?.readyState ?? 0) >= 2, {
      timeout: 120_000,
    });
  });

  it('Ctrl-C ends it, and nothing it started is left listening', { timeout: 120_000 }, async (ctx) => {
    if (raced) ctx.skip();
    const { display, devtoolsPort, serviceGroup } = demo!;
    expect(serviceGroup).toBeGreaterThan(1);
    expect(groupAlive(serviceGroup)).toBe(true);
    await interrupt(demo!);
    // Its own processes, not the port: another exam service may take the port at once.
    await waitFor('the exam service (npm, tsx and node) to end', () => !groupAlive(serviceGroup) || undefined, 15_000);
    await waitFor('the client to stop listening', async () => !(await listening(devtoolsPort)) || undefined, 15_000);
    await waitFor('the demo display to close', () => !existsSync(`/tmp/.X11-unix/X${display}`) || undefined, 15_000);
  });
});
