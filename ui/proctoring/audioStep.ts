// Start step 9 of the exam screen: the audio recorder, and on its microphone stream the audio analyser and
// live audio. Each is registered in the visit's scope before it starts, so that leaving at any moment ends
// the microphone, the peers, the socket and the reconnection timer. The step has its own trap: a failure
// is logged, whatever audio had started is stopped, and the exam goes on without audio.
import type { Id } from '../service/records';
import { AudioAnalyzer, type OnAudioFlag } from './audioAnalyzer';
import { AudioRecorder } from './audioRecorder';
import type { FlagSender } from './flags';
import { LiveAudio, type LiveAudioCallbacks } from './liveAudio';
import { STOP_RANK, type DisposableScope } from './scope';

interface Stoppable {
  stop(): void;
}

export interface AudioModules {
  recorder: (sessionId: Id) => Stoppable & { start(): Promise<void>; getStream(): MediaStream | null };
  analyzer: (onFlag: OnAudioFlag) => Stoppable & { start(stream: MediaStream): void };
  liveAudio: (sessionId: Id, stream: MediaStream, callbacks: LiveAudioCallbacks) => Stoppable & { start(): void };
}

export const pageAudioModules: AudioModules = {
  recorder: (sessionId) => new AudioRecorder(sessionId),
  analyzer: (onFlag) => new AudioAnalyzer(onFlag),
  liveAudio: (sessionId, stream, callbacks) => new LiveAudio(sessionId, stream, callbacks),
};

export interface AudioStepOptions {
  scope: DisposableScope;
  sessionId: Id;
  sendFlag: FlagSender;
  onTalkStateChange: (talking: boolean) => void;
  modules?: AudioModules;
}

export async function startAudio({ scope, sessionId, sendFlag, onTalkStateChange, modules = pageAudioModules }: AudioStepOptions): Promise<void> {
  const started: Stoppable[] = [];
  // Registers a module in its stop rank; false when the screen has been left already.
  const own = (rank: number, module: Stoppable): boolean => {
    started.push(module);
    return scope.adopt(rank, () => module.stop());
  };
  try {
    const recorder = modules.recorder(sessionId);
    if (!own(STOP_RANK.audioRecorder, recorder)) return;
    await recorder.start();
    const stream = recorder.getStream();
    if (!stream || scope.disposed) return;

    const analyzer = modules.analyzer((flag) => void sendFlag(flag.type, flag.confidence));
    if (!own(STOP_RANK.audioAnalyzer, analyzer)) return;
    analyzer.start(stream);

    const live = modules.liveAudio(sessionId, stream, { onTalkStateChange });
    if (!own(STOP_RANK.liveAudio, live)) return;
    live.start();
  } catch (error) {
    console.error('[Audio] Failed to start:', error);
    // No recording, flags or live audio for the rest of the visit; stop() is safe to repeat.
    for (const module of started) module.stop();
  }
}
