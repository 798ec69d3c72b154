import { mkdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { seedDemo } from './demo.ts';
import { Service } from './service.ts';
import { isSemver, type UpdateOffer } from './updates.ts';

const USAGE = `Usage: npm start -- [--port 8787] [--host 127.0.0.1] [--data DIR] [--demo] [--public-url URL] [--quiet]
                    [--clip-url URL] [--offer-update VERSION --update-dir DIR]

  --port        port to listen on (0 picks a free one)
  --host        interface to listen on; loopback unless you know why not
  --data        directory for the SQLite database (in memory when absent)
  --demo        reseed the demo student, proctor and exams at start
  --public-url  base URL that clients use, when it differs from http://HOST:PORT
  --quiet       no request log
  --clip-url    base of the clip upload addresses handed out with flags, when they should lie on another
                origin than the public URL (as a storage service's would); it must still reach this service
  --offer-update  offer VERSION at /updates/latest.json: the signed artifacts lumedrix-VERSION-PLATFORM.tar.gz
                  (+ .minisig) in --update-dir DIR`;

function fail(message: string): never {
  process.stderr.write(`${message}\n\n${USAGE}\n`);
  process.exit(2);
}

let args;
try {
  args = parseArgs({
    options: {
      port: { type: 'string', default: '8787' },
      host: { type: 'string', default: '127.0.0.1' },
      data: { type: 'string' },
      demo: { type: 'boolean', default: false },
      'public-url': { type: 'string' },
      'clip-url': { type: 'string' },
      quiet: { type: 'boolean', default: false },
      'offer-update': { type: 'string' },
      'update-dir': { type: 'string' },
      help: { type: 'boolean', default: false },
    },
    strict: true,
  }).values;
} catch (err) {
  fail((err as Error).message);
}
if (args.help) {
  process.stdout.write(`${USAGE}\n`);
  process.exit(0);
}
const clipUrl = args['clip-url']?.replace(/\/+$/, '');
if (clipUrl !== undefined && !/^https?:\/\/[^/?#]+(\/[^?#]*)?$/.test(clipUrl)) fail(`--clip-url needs an http or https address, not ${clipUrl}`);
const port = Number(args.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`Invalid --port: ${args.port}`);

/** mkdir -p, one level at a time: Node's recursive mkdir can spin forever under /proc. */
function ensureDirectory(dir: string): void {
  const stat = statSync(dir, { throwIfNoEntry: false });
  if (stat?.isDirectory()) return;
  if (stat) throw new Error('not a directory');
  const parent = dirname(dir);
  if (parent !== dir) ensureDirectory(parent);
  mkdirSync(dir);
}

let offerUpdate: UpdateOffer | undefined;
if (args['offer-update'] !== undefined || args['update-dir'] !== undefined) {
  const version = args['offer-update'];
  if (version === undefined || !isSemver(version)) fail(`--offer-update needs a semantic version, not ${version ?? 'nothing'}`);
  const dir = args['update-dir'];
  if (!dir || !statSync(dir, { throwIfNoEntry: false })?.isDirectory()) fail(`--update-dir needs a folder, not ${dir ?? 'nothing'}`);
  offerUpdate = { version, dir: resolve(dir) };
}

let database = ':memory:';
if (args.data) {
  const dir = resolve(args.data);
  try {
    ensureDirectory(dir);
  } catch (err) {
    fail(`Cannot use --data ${dir}: ${(err as Error).message}`);
  }
  database = join(dir, 'lumedrix-dev.sqlite');
}

let service: Service;
try {
  service = new Service({
    database,
    publicUrl: args['public-url']?.replace(/\/+$/, ''),
    clipUrl,
    offerUpdate,
    log: args.quiet ? undefined : (line) => process.stdout.write(`[dev-service] ${line}\n`),
  });
} catch (err) {
  process.stderr.write(`Cannot open the database ${database}: ${(err as Error).message}\n`);
  process.exit(1);
}

let url: string;
try {
  url = await service.listen(port, args.host);
} catch (err) {
  process.stderr.write(`Cannot listen on ${args.host}:${port}: ${(err as Error).message}\n`);
  process.exit(1);
}

const out: string[] = [`Lumedrix dev-service listening on ${url}`, `  database: ${database}`, `  health:   ${url}/health`, `  console:  ${url}/proctor`];
if (offerUpdate) out.push(`  update:   ${url}/updates/latest.json offers ${offerUpdate.version} from ${offerUpdate.dir}`);
if (args.demo) {
  service.store.reset();
  const demo = await seedDemo(service.store, { now: Date.now(), baseUrl: url });
  out.push(
    '',
    'Demo data (reseeded at every --demo start):',
    `  student  ${demo.student.email} / ${demo.student.password}`,
    `  proctor  ${demo.proctor.email} / ${demo.proctor.password}   (console: ${url}/proctor)`,
    `  registered photo: ${demo.headshot ?? 'none (python-matplotlib-data is not installed)'}`,
    `  launch token for "${demo.exams[0]!.title}": ${demo.launchToken}`,
    '  exams:',
    ...demo.exams.map((e) => `    - ${e.title}  [${e.card}]  ${e.notes}`),
  );
}
process.stdout.write(`${out.join('\n')}\n`);

let stopping = false;
const stop = () => {
  if (stopping) return;
  stopping = true;
  service.close().then(
    () => process.exit(0),
    () => process.exit(1),
  );
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
