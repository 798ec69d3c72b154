// The reasons a proctor reads and the one line a student reads.
import { describe, expect, it } from 'vitest';
import type { MonitorStates } from '../../protocol/types';
import { CAMERA_DOWN, MAX_REASON_LENGTH, MonitorBoard, reasonOf, studentNotice } from './monitorStates';

const un = (reason: string) => ({ state: 'unavailable', reason }) as const;
const RUN = { state: 'running' } as const;

describe('reasons', () => {
  it.each([
    { name: 'an address', error: new Error('Could not load app://lumedrix/vision/models/x/efficientdet_lite0.tflite'), reason: 'Could not load efficientdet_lite0.tflite' },
    { name: 'a refused device', error: new DOMException('Permission denied', 'NotAllowedError'), reason: 'access refused' },
    { name: 'a busy device', error: new DOMException('Could not start video source', 'NotReadableError'), reason: 'device in use or not working' },
    { name: 'a native error text', error: 'XGetImage failed', reason: 'XGetImage failed' },
    { name: 'a stack below the message', error: 'first line\n    at somewhere (file.js:1:2)', reason: 'first line' },
    { name: 'nothing at all', error: '', reason: 'failed to start' },
  ])('$name', ({ error, reason }) => {
    expect(reasonOf(error)).toBe(reason);
  });

  it('a long message is cut to a bound', () => {
    const reason = reasonOf('x'.repeat(5000));
    expect(reason).toHaveLength(MAX_REASON_LENGTH);
    expect(reason.endsWith('…')).toBe(true);
  });
});

describe("the student's line", () => {
  it.each<{ states: MonitorStates | undefined; line: string | null }>([
    { states: undefined, line: null },
    { states: { camera: RUN, phoneDetection: RUN }, line: null },
    {
      states: { camera: RUN, phoneDetection: un('model missing') },
      line: "Phone detection is not available on this computer; the rest of the exam's monitoring is running.",
    },
    {
      states: { faceDetection: un('no WebGL'), gazeDetection: un('no WebGL'), phoneDetection: un('no WebGL'), focusWatch: RUN },
      line: "Face detection, gaze detection and phone detection are not available on this computer; the rest of the exam's monitoring is running.",
    },
    // What needs the camera is not listed again while the camera itself is off.
    {
      states: { camera: un('access refused'), cameraThumbnails: un(CAMERA_DOWN), faceDetection: un(CAMERA_DOWN), identityRecheck: un(CAMERA_DOWN) },
      line: "The camera is not available on this computer; the rest of the exam's monitoring is running.",
    },
    {
      states: { audioRecording: un('no device found'), audioFlags: un('no device found'), liveAudio: un('no device found') },
      line: "The microphone is not available on this computer; the rest of the exam's monitoring is running.",
    },
    { states: { cameraThumbnails: un('x') }, line: "Camera snapshots are not available on this computer; the rest of the exam's monitoring is running." },
  ])('$line', ({ states, line }) => {
    expect(studentNotice(states)).toBe(line);
  });
});

describe('the board', () => {
  it('tells only changes, and gives the states in the monitors\' own order', () => {
    const told: MonitorStates[] = [];
    const board = new MonitorBoard((states) => told.push(states));
    board.set('focusWatch', RUN);
    board.set('camera', un('access refused'));
    board.set('camera', un('access refused'));
    board.set('focusWatch', RUN);
    board.set('camera', RUN);
    expect(told).toHaveLength(3);
    expect(Object.keys(board.snapshot())).toEqual(['camera', 'focusWatch']);
  });
});
