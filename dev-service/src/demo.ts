import { existsSync, readFileSync } from 'node:fs';
import { hashPassword } from './security.ts';
import type { ExamInput, Store } from './store.ts';
import { sniffImage } from './media.ts';

export const DEMO_STUDENT = { email: 'student@lumedrix.test', password: 'lumedrix-student' } as const;
export const DEMO_PROCTOR = { email: 'proctor@lumedrix.test', password: 'lumedrix-proctor' } as const;
/** Harmless process named in one exam's blocked list; the demo script starts a copy of sleep under it. */
export const DEMO_BLOCKER = 'lumedrix-demo-blocker';
export const DEFAULT_HEADSHOT = '/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg';

export interface DemoExam {
  title: string;
  /** The card the student's exam list shows for it. */
  card: string;
  sessionId: string;
  notes: string;
}

export interface DemoData {
  student: { id: string; email: string; password: string };
  proctor: { id: string; email: string; password: string };
  headshot: string | undefined;
  exams: DemoExam[];
  /** Launch token of the first ready session, for trying the "/launch?token=" route. */
  launchToken: string;
}

const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

interface Seed {
  card: string;
  notes: string;
  exam: ExamInput;
  session?: { status?: string; startedAt?: number; completedAt?: number; attemptsUsed?: number };
  flags?: { type: 'no_face' | 'gaze_away' | 'tab_switch' | 'unauthorized_app'; confidence: number; at: number }[];
}

/** Seeds one student, one proctor and an exam per card state and per exam-screen behaviour. */
export async function seedDemo(store: Store, options: { now: number; baseUrl: string; headshotPath?: string }): Promise<DemoData> {
  const { now, baseUrl } = options;
  const student = store.createUser({
    email: DEMO_STUDENT.email,
    role: 'student',
    passwordHash: await hashPassword(DEMO_STUDENT.password),
    firstName: 'Grace',
    lastName: 'Hopper',
    phone: '+1 555 0100',
    dateOfBirth: '1906-12-09',
    city: 'Arlington',
    stateProvince: 'VA',
    country: 'United States',
    timezone: 'America/New_York',
  });
  const proctor = store.createUser({
    email: DEMO_PROCTOR.email,
    role: 'proctor',
    passwordHash: await hashPassword(DEMO_PROCTOR.password),
    firstName: 'Pat',
    lastName: 'Proctor',
  });

  const headshotPath = options.headshotPath ?? DEFAULT_HEADSHOT;
  let headshot: string | undefined;
  if (existsSync(headshotPath)) {
    const data = readFileSync(headshotPath);
    const type = sniffImage(data);
    if (type) {
      store.setHeadshot(student.id, data, type);
      headshot = headshotPath;
    }
  }

  const examPage = `${baseUrl}/demo-exam`;
  const seeds: Seed[] = [
    {
      card: 'Ready',
      notes: 'frame mode (quiz at /demo-exam), warn_and_submit, 2/3 attempts remaining',
      exam: {
        title: 'Introduction to Psychology: Quiz 3',
        durationMinutes: 30,
        scheduledStart: now - 10 * MIN,
        scheduledEnd: now + 6 * HOUR,
        earlyLaunchMinutes: 15,
        maxAttempts: 3,
        examUrl: examPage,
        timeLimitBehavior: 'warn_and_submit',
      },
      session: { attemptsUsed: 1 },
    },
    {
      card: 'Ready',
      notes: 'no-frame mode, hard_stop after 6 minutes (ends "terminated"), all four camera flags, gaze 8 s',
      exam: {
        title: 'World History: Timed Essay',
        durationMinutes: 6,
        maxAttempts: 1,
        timeLimitBehavior: 'hard_stop',
        gazeThresholdSeconds: 8,
        enabledFlags: ['no_face', 'multiple_faces', 'gaze_away', 'phone_detected'],
      },
    },
    {
      card: 'Ready',
      notes: `blocks "${DEMO_BLOCKER}", frame mode, no_auto_stop (clock stops at 00:00 after 2 minutes), no camera flags`,
      exam: {
        title: 'Chemistry Lab Safety Check',
        durationMinutes: 2,
        maxAttempts: 5,
        examUrl: examPage,
        blockedApps: [DEMO_BLOCKER],
        timeLimitBehavior: 'no_auto_stop',
        enabledFlags: [],
      },
    },
    {
      card: 'Upcoming (live countdown)',
      notes: 'opens 15 minutes before its start, about 2 hours from now',
      exam: {
        title: 'Linear Algebra: Final Exam',
        durationMinutes: 120,
        scheduledStart: now + 2 * HOUR + 15 * MIN + 30_000,
        scheduledEnd: now + 5 * HOUR,
        earlyLaunchMinutes: 15,
        maxAttempts: 1,
        examUrl: examPage,
        timeLimitBehavior: 'warn_and_submit',
      },
    },
    {
      card: 'Launch closed',
      notes: 'started an hour ago with a 15-minute launch window',
      exam: {
        title: 'Organic Chemistry: Quiz 2',
        durationMinutes: 45,
        scheduledStart: now - HOUR,
        scheduledEnd: now + 2 * HOUR,
        launchWindowMinutes: 15,
        maxAttempts: 1,
        examUrl: examPage,
        timeLimitBehavior: 'hard_stop',
      },
    },
    {
      card: 'Ended',
      notes: 'scheduled yesterday',
      exam: {
        title: 'Statistics: Midterm',
        durationMinutes: 90,
        scheduledStart: now - DAY - 3 * HOUR,
        scheduledEnd: now - DAY,
        maxAttempts: 1,
        timeLimitBehavior: 'warn_and_submit',
      },
    },
    {
      card: 'No attempts left',
      notes: 'both attempts used',
      exam: {
        title: 'Physics: Practice Test',
        durationMinutes: 20,
        maxAttempts: 2,
        examUrl: examPage,
        timeLimitBehavior: 'no_auto_stop',
      },
      session: { attemptsUsed: 2 },
    },
    {
      card: 'Completed',
      notes: 'submitted last week, no flags',
      exam: {
        title: 'English Literature: Reading Check',
        durationMinutes: 25,
        scheduledStart: now - 7 * DAY,
        scheduledEnd: now - 7 * DAY + 2 * HOUR,
        maxAttempts: 1,
        examUrl: examPage,
        timeLimitBehavior: 'warn_and_submit',
      },
      session: { status: 'completed', startedAt: now - 7 * DAY + 5 * MIN, completedAt: now - 7 * DAY + 28 * MIN, attemptsUsed: 1 },
    },
    {
      card: 'Terminated (history: "terminated", 3 flags)',
      notes: 'cut off by its hard time limit three days ago',
      exam: {
        title: 'Algorithms: Timed Quiz',
        durationMinutes: 15,
        scheduledStart: now - 3 * DAY,
        scheduledEnd: now - 3 * DAY + HOUR,
        maxAttempts: 1,
        timeLimitBehavior: 'hard_stop',
      },
      session: { status: 'terminated', startedAt: now - 3 * DAY + 2 * MIN, completedAt: now - 3 * DAY + 17 * MIN, attemptsUsed: 1 },
      flags: [
        { type: 'tab_switch', confidence: 1, at: now - 3 * DAY + 4 * MIN },
        { type: 'gaze_away', confidence: 0.8, at: now - 3 * DAY + 9 * MIN },
        { type: 'unauthorized_app', confidence: 1, at: now - 3 * DAY + 12 * MIN },
      ],
    },
  ];

  const exams: DemoExam[] = [];
  let launchToken: string | undefined;
  for (const seed of seeds) {
    const examId = store.createExam(seed.exam);
    const sessionId = store.createSession({ examId, userId: student.id, ...seed.session });
    for (const flag of seed.flags ?? []) {
      store.createFlag({ sessionId, type: flag.type, confidence: flag.confidence, now: flag.at, withUpload: false });
    }
    if (!launchToken && seed.card === 'Ready') launchToken = store.issueLaunchToken(sessionId);
    exams.push({ title: seed.exam.title, card: seed.card, sessionId, notes: seed.notes });
  }

  return {
    student: { id: student.id, ...DEMO_STUDENT },
    proctor: { id: proctor.id, ...DEMO_PROCTOR },
    headshot,
    exams,
    launchToken: launchToken!,
  };
}
