// Time from `./scripts/demo.sh` to the sign-in screen, as a new user runs it (no display, no session bus):
// the dependency check, the dev build, the exam service, the demo camera, Xvfb and the client up to its
// sign-in heading. Runs the demo `runs` times one after another (default 2: the first may install and build,
// the later ones are the "second run"), each ended by Ctrl-C. Needs port 8787 free.
//
//   npx tsx bench/demo-start.ts [runs]
import { demoUnavailable, interrupt, startDemo, untilSignIn } from '../harness/demo.js';

const runs = Number(process.argv[2] ?? 2);
const unavailable = await demoUnavailable();
if (unavailable) {
  console.error(`cannot run the demo here: ${unavailable}`);
  process.exit(1);
}
for (let run = 1; run <= runs; run++) {
  const demo = await startDemo();
  try {
    await untilSignIn(demo, 120_000);
    console.log(`run ${run}: sign-in screen ${(demo.since() / 1000).toFixed(1)} s after the command`);
    await interrupt(demo);
  } finally {
    await demo.dispose();
  }
}
