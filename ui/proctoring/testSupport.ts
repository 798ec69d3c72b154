// Test helpers for the exam screen's modules: a native side whose answers the test decides, and a camera
// whose tracks tell whether they were stopped. Used by the proctoring tests only.
import { vi } from 'vitest';
import type { Call } from '../service/testSupport';

export interface FakeTrack {
  readyState: 'live' | 'ended';
  stop: () => void;
}

export function fakeCameraStream(): { stream: MediaStream; tracks: FakeTrack[] } {
  const track: FakeTrack = {
    readyState: 'live',
    stop() {
      this.readyState = 'ended';
    },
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
