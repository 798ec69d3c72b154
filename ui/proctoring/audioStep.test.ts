// Step 9: the recorder's stream feeds the analyser and live audio; each fails on its own and says so; the
// stop order 5, 6, 7; leaving at any moment stops what had started.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../service/testSupport';
import type { OnAudioFlag } from './audioAnalyzer';
import type { MonitorState } from '../../protocol/types';
import { NO_MICROPHONE, startAudio, type AudioModules, type AudioMonitor } from './audioStep';
import type { LiveAudioCallbacks } from './liveAudio';
import { DisposableScope, STOP_RANK } from './scope';
import { fakeMicrophone } from './testSupport';

type Failing = 'recorder' | 'analyzer' | 'liveAudio' | null;

function fakeModules(options: { fail?: Failing; noStream?: boolean; opening?: Promise<void> } = {}) {
  const events: string[] = [];
  const mic = fakeMicrophone();
  let stream: MediaStream | null = null;
  let onFlag: OnAudioFlag | undefined;
  let callbacks: LiveAudioCallbacks | undefined;
  const fails = (name: Failing) => {
    if (options.fail === name) throw new Error(`${name} broke`);
  };
  const modules: AudioModules = {
    recorder: (sessionId) => ({
      async start() {
        events.push(`recorder.start ${sessionId}`);
        await options.opening;
        fails('recorder');
        if (!options.noStream) stream = mic.stream;
      },
      getStream: () => stream,
      stop() {
        events.push('recorder.stop');
        for (const track of mic.tracks) track.stop();
        stream = null;
      },
    }),
    analyzer: (flagSink) => {
      onFlag = flagSink;
      return {
        start(given) {
          events.push(`analyzer.start ${given === mic.stream}`);
          fails('analyzer');
        },
        stop: () => void events.push('analyzer.stop'),
      };
    },
    liveAudio: (sessionId, given, liveCallbacks) => {
      callbacks = liveCallbacks;
      return {
        start() {
          events.push(`liveAudio.start ${sessionId} ${given === mic.stream}`);
          fails('liveAudio');
        },
        stop: () => void events.push('liveAudio.stop'),
      };
    },
  };
  return { modules, events, mic, flag: (f: Parameters<OnAudioFlag>[0]) => onFlag?.(f), talk: (t: boolean) => callbacks?.onTalkStateChange(t) };
}

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

function run(fake: ReturnType<typeof fakeModules>, scope = new DisposableScope()) {
  const sendFlag = vi.fn(async () => undefined);
  const talking: boolean[] = [];
  const states: Partial<Record<AudioMonitor, MonitorState>> = {};
  const done = startAudio({
    scope,
    sessionId: 's-1',
    sendFlag,
    onTalkStateChange: (t) => talking.push(t),
    modules: fake.modules,
    onMonitorState: (monitor, state) => void (states[monitor] = state),
  });
  return { scope, sendFlag, talking, done, states };
}

const RUN = { state: 'running' } as const;
const un = (reason: string) => ({ state: 'unavailable', reason }) as const;

describe('audio step', () => {
  it('the recorder\'s stream feeds the analyser and live audio; flags and talk state go to the screen', async () => {
    const fake = fakeModules();
    const { sendFlag, talking, done, scope } = run(fake);
    await done;
    expect(fake.events).toEqual(['recorder.start s-1', 'analyzer.start true', 'liveAudio.start s-1 true']);
    fake.flag({ type: 'audio_suspicious', confidence: 0.7, timestamp: 31_000 });
    expect(sendFlag).toHaveBeenCalledWith('audio_suspicious', 0.7);
    fake.talk(true);
    fake.talk(false);
    expect(talking).toEqual([true, false]);
    expect(errors).not.toHaveBeenCalled();
    scope.dispose();
  });

  it.each([
    {
      name: 'no media-device facility',
      options: { noStream: true },
      tag: '[Audio]',
      events: ['recorder.start s-1', 'recorder.stop'],
      states: { audioRecording: un(NO_MICROPHONE), audioFlags: un(NO_MICROPHONE), liveAudio: un(NO_MICROPHONE) },
      micLive: 0,
    },
    {
      name: 'a failing recorder',
      options: { fail: 'recorder' as const },
      tag: '[Audio]',
      events: ['recorder.start s-1', 'recorder.stop'],
      states: { audioRecording: un('recorder broke'), audioFlags: un('recorder broke'), liveAudio: un('recorder broke') },
      micLive: 0,
    },
    {
      name: 'a failing analyser',
      options: { fail: 'analyzer' as const },
      tag: '[AudioAnalyzer]',
      events: ['recorder.start s-1', 'analyzer.start true', 'analyzer.stop', 'liveAudio.start s-1 true'],
      states: { audioRecording: RUN, audioFlags: un('analyzer broke'), liveAudio: RUN },
      micLive: 1,
    },
    {
      name: 'failing live audio',
      options: { fail: 'liveAudio' as const },
      tag: '[LiveAudio]',
      events: ['recorder.start s-1', 'analyzer.start true', 'liveAudio.start s-1 true', 'liveAudio.stop'],
      states: { audioRecording: RUN, audioFlags: RUN, liveAudio: un('liveAudio broke') },
      micLive: 1,
    },
  ])('$name: one error with its tag, exactly its monitors unavailable, the rest runs', async ({ options, tag, events, states, micLive }) => {
    const fake = fakeModules(options);
    const visit = run(fake);
    await expect(visit.done).resolves.toBeUndefined();
    expect(errors).toHaveBeenCalledTimes(1);
    expect(errors.mock.calls[0]![0]).toBe(`${tag} Failed to start:`);
    expect(visit.states).toEqual(states);
    expect(fake.events).toEqual(events);
    expect(fake.mic.live()).toBe(micLive);
    visit.scope.dispose();
    expect(fake.mic.live()).toBe(0);
  });

  it('stops in the exam screen\'s order: camera, recorder, analyser, live audio, then the heartbeat', async () => {
    const fake = fakeModules();
    const scope = new DisposableScope();
    scope.adopt(STOP_RANK.heartbeat, () => fake.events.push('heartbeat'));
    scope.adopt(STOP_RANK.camera, () => fake.events.push('camera'));
    await run(fake, scope).done;
    fake.events.length = 0;
    scope.dispose();
    expect(fake.events).toEqual(['camera', 'recorder.stop', 'analyzer.stop', 'liveAudio.stop', 'heartbeat']);
  });

  it('left while the microphone opens: the recorder is stopped, and nothing else starts', async () => {
    const opening = deferred<void>();
    const fake = fakeModules({ opening: opening.promise });
    const { scope, done } = run(fake);
    scope.dispose();
    expect(fake.events).toEqual(['recorder.start s-1', 'recorder.stop']);
    opening.resolve();
    await done;
    expect(fake.events).toEqual(['recorder.start s-1', 'recorder.stop']);
  });
});
