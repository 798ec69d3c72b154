// Another student beside the demo's, written with dev-service's own store into a running service's database
// (SQLite in WAL mode takes a second connection).
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { repoRoot } from './client.js';

const DEV_SERVICE_SRC = join(repoRoot, 'dev-service/src');

interface StoreLike {
  createUser(input: { email: string; role: 'student'; passwordHash: string; firstName?: string; lastName?: string }): { id: string };
  createExam(input: Record<string, unknown>): string;
  createSession(input: { examId: string; userId: string }): string;
  close(): void;
}

export interface ExtraStudent {
  email: string;
  password: string;
  firstName: string;
  lastName: string;
  // The title of the open exam the student is assigned.
  exam: string;
}

// A student without a registered photo, with one open exam of 30 minutes and two attempts.
export async function addPhotolessStudent(dataDir: string, student: ExtraStudent): Promise<void> {
  const { Store } = (await import(pathToFileURL(join(DEV_SERVICE_SRC, 'store.ts')).href)) as {
    Store: new (file: string) => StoreLike;
  };
  const { hashPassword } = (await import(pathToFileURL(join(DEV_SERVICE_SRC, 'security.ts')).href)) as {
    hashPassword: (password: string) => Promise<string>;
  };
  const store = new Store(join(dataDir, 'lumedrix-dev.sqlite'));
  try {
    const user = store.createUser({
      email: student.email,
      role: 'student',
      passwordHash: await hashPassword(student.password),
      firstName: student.firstName,
      lastName: student.lastName,
    });
    const examId = store.createExam({
      title: student.exam,
      durationMinutes: 30,
      scheduledStart: Date.now() - 10 * 60_000,
      scheduledEnd: Date.now() + 6 * 3_600_000,
      maxAttempts: 2,
      timeLimitBehavior: 'warn_and_submit',
    });
    store.createSession({ examId, userId: user.id });
  } finally {
    store.close();
  }
}
