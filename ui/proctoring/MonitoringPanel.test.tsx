import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { MonitorStates } from '../../protocol/types';
import { MonitoringPanel, plannedMonitoring, useStoppedMonitors, type MonitoringView } from './MonitoringPanel';

afterEach(cleanup);

const RUNNING = { state: 'running' } as const;
const NO_MODEL = { state: 'unavailable', reason: 'The phone detector could not start' } as const;

function rowsOf(): string[][] {
  return [...document.querySelectorAll('.monitoring-row')].map((row) => [
    row.querySelector('.monitoring-label')?.textContent ?? '',
    row.querySelector('.monitoring-state')?.textContent ?? '',
  ]);
}

describe('the Monitoring disclosure', () => {
  it('opens and closes from the keyboard and gives focus back on Escape', () => {
    render(<MonitoringPanel view={{ monitors: { camera: RUNNING } }} />);
    const button = screen.getByRole('button', { name: 'Monitoring' });
    const list = document.getElementById(button.getAttribute('aria-controls')!)!;
    expect([button.getAttribute('aria-expanded'), list.hidden]).toEqual(['false', true]);
    fireEvent.click(button);
    expect([button.getAttribute('aria-expanded'), list.hidden]).toEqual(['true', false]);
    fireEvent.keyDown(list, { key: 'Escape' });
    expect([button.getAttribute('aria-expanded'), list.hidden]).toEqual(['false', true]);
    expect(document.activeElement).toBe(button);
  });

  // [case, view, rows in the panel's order, the proctor line, the button's name]
  it.each<[string, MonitoringView, string[][], string, string]>([
    ['nothing reported yet', {}, [], 'A proctor may listen at any time', 'Monitoring'],
    [
      'every monitor, one unavailable, out of order',
      {
        monitors: {
          phoneDetection: NO_MODEL,
          heartbeat: RUNNING,
          camera: RUNNING,
          screenCapture: RUNNING,
          audioRecording: RUNNING,
          blockedAppScan: RUNNING,
          faceDetection: RUNNING,
          gazeDetection: RUNNING,
        },
        proctorListening: true,
      },
      [
        ['Camera', 'running'],
        ['Microphone', 'running'],
        ['Screen images', 'running'],
        ['Process monitor', 'running'],
        ['Face detection', 'running'],
        ['Gaze detection', 'running'],
        ['Phone detection', 'unavailable: The phone detector could not start'],
      ],
      'A proctor is listening',
      'Monitoring (1 unavailable)',
    ],
    ['no proctor connected', { monitors: { liveAudio: RUNNING }, proctorListening: false }, [['Live audio with the proctor', 'running']], 'No proctor is listening', 'Monitoring'],
    ['a proctor talking', { monitors: {}, proctorSpeaking: true, proctorListening: true }, [], 'A proctor is speaking to you', 'Monitoring'],
  ])('%s', (_case, view, rows, proctor, name) => {
    render(<MonitoringPanel view={view} />);
    const button = screen.getByRole('button', { name: /^Monitoring/ });
    expect(button.textContent).toBe(name);
    fireEvent.click(button);
    expect(rowsOf()).toEqual(rows);
    if (rows.length === 0) expect(screen.getByText('The monitors are starting...')).toBeTruthy();
    expect(document.querySelector('.monitoring-proctor')?.textContent).toBe(proctor);
  });
});

function Stopped({ monitors }: { monitors?: MonitorStates }) {
  const stopped = useStoppedMonitors(monitors);
  return <output>{stopped.join(' | ')}</output>;
}

describe('stopped monitors', () => {
  it('are the ones that ran and are unavailable now; one that never ran is not among them', () => {
    const { rerender } = render(<Stopped monitors={{ camera: RUNNING, phoneDetection: NO_MODEL }} />);
    const said = () => screen.getByRole('status').textContent;
    expect(said()).toBe('');
    rerender(<Stopped monitors={{ camera: { state: 'unavailable', reason: 'The camera was disconnected' }, phoneDetection: NO_MODEL }} />);
    expect(said()).toBe('Camera stopped: The camera was disconnected');
    rerender(<Stopped monitors={{ camera: RUNNING, phoneDetection: NO_MODEL }} />);
    expect(said()).toBe('');
  });
});

describe('what an exam will monitor', () => {
  it.each<[string, Parameters<typeof plannedMonitoring>[0], boolean, string[]]>([
    ['no flags named: the default detectors', { blockedApps: ['zoom'] }, true, ['Camera', 'Microphone', 'Screen images', 'Process monitor', 'Face detection', 'Gaze detection']],
    ['phone only, no blocked list', { enabledFlags: ['phone_detected'], blockedApps: [] }, true, ['Camera', 'Microphone', 'Screen images', 'Phone detection']],
    ['an empty list enables no detector', { enabledFlags: [] }, true, ['Camera', 'Microphone', 'Screen images']],
    ['outside the desktop client', { enabledFlags: ['multiple_faces'], blockedApps: ['zoom'] }, false, ['Camera', 'Microphone', 'Face detection']],
    ['no exam stored', null, false, ['Camera', 'Microphone', 'Face detection', 'Gaze detection']],
  ])('%s', (_case, exam, native, expected) => {
    expect(plannedMonitoring(exam, native)).toEqual(expected);
  });
});
