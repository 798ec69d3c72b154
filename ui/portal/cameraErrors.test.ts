import { describe, expect, it } from 'vitest';
import { CAMERA_TEXTS, cameraFailure, NoCameraFacility } from './cameraErrors';

// Each way getUserMedia can fail (engines throw DOMExceptions, older ones other names) becomes one plain text;
// none of them shows the engine's own message.
describe('camera failures in plain words', () => {
  const named = (name: string, message = 'Requested device not found: /dev/video0') => new DOMException(message, name);
  it.each<[string, unknown, keyof typeof CAMERA_TEXTS]>([
    ['no device', named('NotFoundError'), 'missing'],
    ['no device, older name', named('DevicesNotFoundError'), 'missing'],
    ['no camera facility at all', new NoCameraFacility(), 'missing'],
    ['refused by the student or the system', named('NotAllowedError', 'Permission denied'), 'refused'],
    ['refused, older name', named('PermissionDeniedError'), 'refused'],
    ['an insecure page', named('SecurityError'), 'refused'],
    ['held by another program', named('NotReadableError', 'Could not start video source'), 'busy'],
    ['could not start, older name', named('TrackStartError'), 'busy'],
    ['start aborted', named('AbortError'), 'busy'],
    ['no camera meets the constraints', named('OverconstrainedError'), 'unsuitable'],
    ['constraints, older name', named('ConstraintNotSatisfiedError'), 'unsuitable'],
    ['a plain error', new TypeError('getUserMedia is not a function'), 'other'],
    ['not an error at all', 'boom', 'other'],
    ['nothing', undefined, 'other'],
  ])('%s', (_case, error, kind) => {
    const failure = cameraFailure(error);
    expect(failure).toEqual({ kind, text: CAMERA_TEXTS[kind] });
    expect(failure.text).not.toMatch(/device not found|\/dev\/|Error|function/);
  });

  it('says what to do in every text: each ends with pressing Retry', () => {
    expect(CAMERA_TEXTS.missing).toBe('No camera was found. Connect a camera and press Retry.');
    for (const text of Object.values(CAMERA_TEXTS)) expect(text).toMatch(/ press Retry\.$/);
  });
});
