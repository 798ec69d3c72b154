// The native command table as the page sees it: names, argument keys and result shapes.
import type { COMMAND_NAMES } from '../../protocol/constants';
import type { ExamPageRestartReason } from '../../protocol/types';

export interface LockdownState {
  process_monitor_active: boolean;
  screenshot_blocked: boolean;
  keyboard_intercepted: boolean;
  webcam_active: boolean;
}

export interface EnvironmentCheckResult {
  vmDetected: boolean;
  vmProcesses: string[];
  remoteDesktopDetected: boolean;
  remoteDesktopProcesses: string[];
  blockedAppsFound: string[];
  passed: boolean;
}

interface BlockedAppsArgs {
  blockedApps: string[];
}
type NoArgs = Record<string, never>;

export interface CommandTable {
  get_lockdown_state: { args: NoArgs; result: LockdownState };
  engage_lockdown: { args: BlockedAppsArgs; result: LockdownState };
  disengage_lockdown: { args: NoArgs; result: null };
  scan_blocked_apps: { args: BlockedAppsArgs; result: string[] };
  kill_blocked_apps: { args: BlockedAppsArgs; result: string[] };
  run_environment_check: { args: BlockedAppsArgs; result: EnvironmentCheckResult };
  monitor_count: { args: NoArgs; result: number };
  capture_screen: { args: NoArgs; result: string };
  capture_all_screens: { args: NoArgs; result: string[] };
  request_screen_permission: { args: NoArgs; result: boolean };
}

// The names come from the wire's list; index.test.ts checks that the table above has exactly those keys.
export type CommandName = (typeof COMMAND_NAMES)[number];

// Shell facilities on the host's allow-list.
export interface ShellTable {
  'app.name': { args: NoArgs; result: string };
  'app.version': { args: NoArgs; result: string };
  'app.identifier': { args: NoArgs; result: string };
  'process.exit': { args: { code?: number }; result: null };
  'process.relaunch': { args: NoArgs; result: null };
  'opener.open_url': { args: { url: string }; result: null };
  // Tells the shell's request guard of a flag clip's upload address, which may lie outside the exam service:
  // one PUT to exactly that address is then let through. Refused (with the reason) unless https.
  'uploads.allow': { args: { url: string }; result: null };
  // The one credential-store entry "lumedrix_token" (OS keychain / Secret Service; native memory when no
  // store can be reached). `get` answers null when nothing is stored.
  'credentials.get': { args: NoArgs; result: string | null };
  // `persistent` is false when no store could be reached; `warning` then says why (log it to the console).
  'credentials.set': { args: { value: string }; result: { persistent: boolean; warning: string | null } };
  'credentials.delete': { args: NoArgs; result: null };
  // null when the running version is current; the offer is kept natively for download_and_install.
  'updater.check': { args: NoArgs; result: { version: string; notes: string; pub_date: string } | null };
  // Downloads the offer of the last check, verifies it against the compiled-in key and installs it beside the
  // running version; process.relaunch then starts the new one.
  'updater.download_and_install': { args: NoArgs; result: null };
  // The next thing the exam page did that the exam screen must show; null after a while of nothing (ask again).
  'exam_page.next': { args: NoArgs; result: ExamPageEvent | null };
  // The student has answered an exam-page dialog ("stop": show no more from that page, and Cancel this one);
  // false for an unknown id. `text` is a prompt's answer (ignored otherwise, and unless "ok").
  'exam_page.answer': { args: { id: number; answer: ExamPageAnswer; text: string }; result: boolean };
  // Ends the exam page's renderers (it stopped answering); refused where that cannot be done. The exam
  // screen then loads the frame again.
  'exam_page.restart': { args: NoArgs; result: { ended: number } };
}

export type ShellRequestName = keyof ShellTable;

// What the shell hands the exam screen about the exam page: a dialog it opened (alert, confirm, prompt),
// which waits for the student's answer, or, where the shell's own dialogs could not be put in the page,
// was already answered by the shell (a confirm "Cancel", a prompt nothing) and is only shown; the origin is
// the exam page's, as the engine named it.
export interface ExamPageDialogEvent {
  kind: 'dialog';
  id: number;
  type: 'alert' | 'confirm' | 'prompt';
  origin: string;
  message: string;
  defaultText: string;
  waits?: boolean;
}
// The shell ended the exam page's renderer.
export interface ExamPageRendererEvent {
  kind: 'renderer_ended';
  // "memory": past the shell's limit; "unresponsive": its page kept its thread busy.
  reason: ExamPageRestartReason;
  megabytes: number;
}
export type ExamPageEvent = ExamPageDialogEvent | ExamPageRendererEvent;
export type ExamPageAnswer = 'ok' | 'cancel' | 'stop';
