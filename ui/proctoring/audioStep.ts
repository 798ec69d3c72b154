// Start step 9 of the exam screen: the audio recorder, and on its microphone stream the audio analyser and
// live audio. Each is registered in the visit's scope before it starts, so that leaving at any moment ends
// the microphone, the peers, the socket and the reconnection timer. Each of the three starts and fails on
// its own: a failure is logged with its module's tag and reported as that module's state, and the others
// go on (the analyser and live audio need only the recorder's microphone stream).
import type { MonitorName, MonitorState } from '../../protocol/types';
import type { Id } from '../service/records';
import { AudioAnalyzer, type OnAudioFlag } from './audioAnalyzer';
import { AudioRecorder } from './audioRecorder';
import type { FlagSender } from './flags';
import { LiveAudio, type LiveAudioCallbacks } from './liveAudio';
import { RUNNING, unavailable } from './monitorStates';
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
  onListeningChange?: (listening: boolean) => void;
  modules?: AudioModules;
  // Told each audio module's state as it starts or fails; absent, nobody listens.
  onMonitorState?: (monitor: AudioMonitor, state: MonitorState) => void;
}

export type AudioMonitor = Extract<MonitorName, 'audioRecording' | 'audioFlags' | 'liveAudio'>;
export const NO_MICROPHONE = 'no microphone';

export async function startAudio({
  scope,
  sessionId,
  sendFlag,
  onTalkStateChange,
  onListeningChange,
  modules = pageAudioModules,
  onMonitorState = () => undefined,
}: AudioStepOptions): Promise<void> {
  // Registers a module in its stop rank; false when the screen has been left already.
  const own = (rank: number, module: Stoppable): boolean => scope.adopt(rank, () => module.stop());
  const failed = (monitors: AudioMonitor[], tag: string, error: unknown, module?: Stoppable) => {
    console.error(`${tag} Failed to start:`, error);
    // stop() is safe to repeat; the scope calls it again when the visit ends.
    module?.stop();
    if (scope.disposed) return;
    for (const monitor of monitors) onMonitorState(monitor, unavailable(error));
  };

  let stream: MediaStream | null;
  let recorder: ReturnType<AudioModules['recorder']> | undefined;
  try {
    recorder = modules.recorder(sessionId);
    if (!own(STOP_RANK.audioRecorder, recorder)) return;
    await recorder.start();
    if (scope.disposed) return;
    stream = recorder.getStream();
    if (!stream) throw new Error(NO_MICROPHONE);
    onMonitorState('audioRecording', RUNNING);
  } catch (error) {
    // Without the microphone neither sound detection nor live audio has anything to work on.
    failed(['audioRecording', 'audioFlags', 'liveAudio'], '[Audio]', error, recorder);
    return;
  }

  let analyzer: Stoppable | undefined;
  try {
    const created = modules.analyzer((flag) => void sendFlag(flag.type, flag.confidence));
    analyzer = created;
    if (!own(STOP_RANK.audioAnalyzer, created)) return;
    created.start(stream);
    onMonitorState('audioFlags', RUNNING);
  } catch (error) {
    failed(['audioFlags'], '[AudioAnalyzer]', error, analyzer);
  }
  if (scope.disposed) return;

  let live: Stoppable | undefined;
  try {
    const created = modules.liveAudio(sessionId, stream, { onTalkStateChange, onListeningChange });
    live = created;
    if (!own(STOP_RANK.liveAudio, created)) return;
    created.start();
    onMonitorState('liveAudio', RUNNING);
  } catch (error) {
    failed(['liveAudio'], '[LiveAudio]', error, live);
  }
}
