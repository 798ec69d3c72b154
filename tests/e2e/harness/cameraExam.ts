// Driving the exam screen's camera loop from a test, the same way in Chromium and in the real binary: enter
// an exam (each demo session can be activated once; later visits reuse its active records), find a flag of
// the visit once its clip is in, fetch that clip, leave, and check that the loop is gone.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import type { ProctorFlag, ProctorSessionDetail } from '../../../protocol/types.js';
import { enterExam, openExamScreen, serviceApi } from './exam.js';
import { clickButton, waitForPath } from './page.js';
import { waitFor } from './processes.js';
import type { Account } from './service.js';
import { cameraState } from './vision.js';

export interface Visit {
  page: Page;
  sessionId: string;
  console: string[];
  // Flags of this visit are those created from then on.
  since: number;
}

export class CameraExams {
  readonly #entered = new Map<string, { session: unknown; exam: unknown; sessionId: string }>();
  #proctorToken: string | null = null;

  constructor(
    private readonly serviceUrl: string,
    private readonly student: Account,
    private readonly proctor: Account,
    private readonly work: string,
  ) {}

  // Puts a signed-in page on the exam screen of `title`; `console` collects the page's console from now on.
  async enter(page: Page, title: string): Promise<Visit> {
    const lines: string[] = [];
    page.on('console', (message) => lines.push(message.text()));
    const since = Date.now() - 1000;
    const known = this.#entered.get(title);
    if (known) {
      await openExamScreen(page, known.session, known.exam);
      return { page, sessionId: known.sessionId, console: lines, since };
    }
    const sessionId = await enterExam(page, this.serviceUrl, this.student, title);
    const records = await page.evaluate(() => ({
      session: JSON.parse(localStorage.getItem('lumedrix_active_session')!) as unknown,
      exam: JSON.parse(localStorage.getItem('lumedrix_active_exam')!) as unknown,
    }));
    this.#entered.set(title, { sessionId, ...records });
    return { page, sessionId, console: lines, since };
  }

  async #token(): Promise<string> {
    this.#proctorToken ??= (await serviceApi<{ token: string }>(this.serviceUrl, 'POST', '/auth/login', undefined, this.proctor)).token;
    return this.#proctorToken;
  }

  async detail(sessionId: string): Promise<ProctorSessionDetail> {
    return serviceApi(this.serviceUrl, 'GET', `/proctor/api/sessions/${sessionId}`, await this.#token());
  }

  // The oldest flag of this type, from this visit, whose clip is in (a flag raised in the first second of
  // recording has an empty clip, which is never uploaded).
  flagWithClip(v: Visit, type: string, timeoutMs: number): Promise<ProctorFlag> {
    return this.#flag(v, type, `a "${type}" flag with its clip`, (f) => Boolean(f.clipUrl), timeoutMs);
  }

  // The oldest flag of this type from this visit, clip or not.
  flag(v: Visit, type: string, timeoutMs: number): Promise<ProctorFlag> {
    return this.#flag(v, type, `a "${type}" flag`, () => true, timeoutMs);
  }

  // A flag not there in time fails with the page's last words.
  async #flag(v: Visit, type: string, what: string, accept: (f: ProctorFlag) => boolean, timeoutMs: number): Promise<ProctorFlag> {
    try {
      return await waitFor(
        what,
        async () => {
          const flags = (await this.detail(v.sessionId)).flags.filter((f) => f.type === type && Date.parse(f.createdAt) >= v.since);
          return flags.reverse().find(accept);
        },
        timeoutMs,
      );
    } catch (error) {
      throw new Error(`${String(error)}\nthe page logged:\n${v.console.slice(-40).join('\n')}`, { cause: error });
    }
  }

  // The clip as the service kept it, in a file for ffmpeg.
  async clipFile(flag: ProctorFlag): Promise<string> {
    const response = await fetch(`${this.serviceUrl}${flag.clipUrl}`, { headers: { Authorization: `Bearer ${await this.#token()}` } });
    assert.equal(response.headers.get('content-type'), 'video/webm');
    const file = join(this.work, `${flag.id}.webm`);
    writeFileSync(file, Buffer.from(await response.arrayBuffer()));
    return file;
  }
}

// Leaves the exam screen by a route change; the session stays active for a later visit.
export async function leave(page: Page): Promise<void> {
  await page.evaluate(() => {
    history.pushState(null, '', '/exams');
    dispatchEvent(new PopStateEvent('popstate'));
  });
  await waitForPath(page, '/exams');
}

// Submitting, in frame mode.
export async function submit(page: Page): Promise<void> {
  await clickButton(page, 'End Exam');
  await clickButton(page, 'Submit');
  await waitForPath(page, '/complete');
}

// After leaving: the camera is closed, the vision worker ended, and no display frame and no frame for the
// worker follows.
export async function expectLoopGone(page: Page): Promise<void> {
  const left = await cameraState(page);
  assert.ok(left.trackStates.length > 0, 'the camera was never opened');
  assert.deepEqual(left.trackStates.filter((state) => state !== 'ended'), []);
  assert.equal(left.workersLive, 0, 'a worker is still running after leaving');
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const later = await cameraState(page);
  assert.equal(later.frames, left.frames, 'display frames were asked for after leaving');
  assert.equal(later.workerMessages, left.workerMessages, 'frames went to the vision worker after leaving');
}
