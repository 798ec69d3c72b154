// Test helpers for the exam screen's modules: a native side whose answers the test decides, and a camera
// whose tracks tell whether they were stopped. Used by the proctoring tests only.
import { vi } from 'vitest';
import type { Call } from '../service/testSupport';
import type { CameraLoopConfig } from './cameraFlags';
import type { CameraLoop } from './examSession';

export interface FakeTrack {
  readyState: 'live' | 'ended';
  stop: () => void;
  addEventListener?: (type: string, listener: () => void) => void;
  removeEventListener?: (type: string, listener: () => void) => void;
}

// A camera track that can also die on its own: end() is what the platform does when the capture process
// goes (the track ends and says so); stop() is ours and fires nothing. listeners() counts "ended" listeners.
export interface FakeCameraTrack extends FakeTrack {
  end: () => void;
  listeners: () => number;
}

export function fakeCameraStream(): { stream: MediaStream; tracks: FakeCameraTrack[] } {
  const ended = new Set<() => void>();
  const track: FakeCameraTrack = {
    readyState: 'live',
    stop() {
      this.readyState = 'ended';
    },
    end() {
      if (this.readyState === 'ended') return;
      this.readyState = 'ended';
      for (const listener of [...ended]) listener();
    },
    addEventListener: (type, listener) => {
      if (type === 'ended') ended.add(listener);
    },
    removeEventListener: (type, listener) => {
      if (type === 'ended') ended.delete(listener);
    },
    listeners: () => ended.size,
  };
  const tracks = [track];
  const stream = { getTracks: () => tracks, getVideoTracks: () => tracks, getAudioTracks: () => [] };
  return { stream: stream as unknown as MediaStream, tracks };
}

// navigator.mediaDevices with a getUserMedia the test controls; undefined removes the facility.
export function stubCamera(getUserMedia: ((constraints: MediaStreamConstraints) => Promise<MediaStream>) | undefined) {
  const mock = getUserMedia ? vi.fn(getUserMedia) : undefined;
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: mock ? { getUserMedia: mock } : undefined,
  });
  return mock;
}

export function bodyOf(call: Call): unknown {
  return typeof call.body === 'string' ? (JSON.parse(call.body) as unknown) : call.body;
}

export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

// A plain in-memory Storage: jsdom's own queues "storage" events on timers, which would blur timer counts.
export function memoryStorage(): Storage {
  const items = new Map<string, string>();
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    getItem: (key) => items.get(key) ?? null,
    key: (index) => [...items.keys()][index] ?? null,
    removeItem: (key) => void items.delete(key),
    setItem: (key, value) => void items.set(key, String(value)),
  };
}

// A microphone stream with one audio track; live() counts the tracks not yet stopped.
export function fakeMicrophone(): { stream: MediaStream; tracks: FakeTrack[]; live: () => number } {
  const track: FakeTrack & { kind: 'audio' } = {
    kind: 'audio',
    readyState: 'live',
    stop() {
      this.readyState = 'ended';
    },
  };
  const tracks = [track];
  const stream = { getTracks: () => tracks, getAudioTracks: () => tracks, getVideoTracks: () => [] };
  return { stream: stream as unknown as MediaStream, tracks, live: () => tracks.filter((t) => t.readyState === 'live').length };
}

export interface FakeCameraLoop {
  config: CameraLoopConfig;
  starts: { view: HTMLVideoElement; stream: MediaStream }[];
  stops: number;
}

// A camera detection loop whose start the test decides: at once by default, or when the given promise
// settles. Records what the exam screen handed it.
export function fakeCameraLoops(startWith: (config: CameraLoopConfig) => Promise<void> = async () => undefined) {
  const loops: FakeCameraLoop[] = [];
  const factory = async (config: CameraLoopConfig): Promise<CameraLoop> => {
    const loop: FakeCameraLoop = { config, starts: [], stops: 0 };
    loops.push(loop);
    return {
      start: (view, stream) => {
        loop.starts.push({ view, stream });
        return startWith(config);
      },
      stop: () => {
        loop.stops++;
      },
    };
  };
  return { loops, factory };
}
