import { describe, expect, it } from 'vitest';
import { resolveServiceBaseUrl, signallingUrl } from './config';

describe('resolveServiceBaseUrl', () => {
  it.each([
    ['https://exams.example.edu', 'https://exams.example.edu'],
    ['https://exams.example.edu/', 'https://exams.example.edu'],
    ['https://exams.example.edu:8443/api/', 'https://exams.example.edu:8443/api'],
    ['http://127.0.0.1:8787', 'http://127.0.0.1:8787'],
    ['http://localhost:3000', 'http://localhost:3000'],
    ['http://[::1]:9000', 'http://[::1]:9000'],
  ])('accepts %s as %s', (raw, expected) => {
    expect(resolveServiceBaseUrl(raw)).toEqual({ ok: true, value: expected });
  });

  it.each([
    ['http://exams.example.edu', 'must use https'],
    ['http://10.0.0.5:8787', 'must use https'],
    ['http://127.0.0.1.evil.example', 'must use https'],
    ['ftp://127.0.0.1', 'must use https'],
    ['exams.example.edu', 'not a valid absolute URL'],
    ['', 'not a valid absolute URL'],
    ['https://user:secret@exams.example.edu', 'must not carry credentials'],
    ['https://exams.example.edu/?x=1', 'must not carry credentials'],
  ])('rejects %s', (raw, reason) => {
    const result = resolveServiceBaseUrl(raw);
    expect(result.ok).toBe(false);
    if (!result.ok) {
      expect(result.error).toContain(reason);
      expect(result.cause).toBe('config');
    }
  });
});

describe('signallingUrl', () => {
  it.each([
    ['https://exams.example.edu', 'wss://exams.example.edu/ws'],
    ['https://exams.example.edu:8443/api', 'wss://exams.example.edu:8443/api/ws'],
    ['http://127.0.0.1:8787', 'ws://127.0.0.1:8787/ws'],
  ])('%s → %s', (base, expected) => {
    expect(signallingUrl(base)).toBe(expected);
  });
});
