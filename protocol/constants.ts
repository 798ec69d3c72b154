// The facts of the wire that both the client (ui/) and the service (dev-service/) need at run time, each
// declared once. The union types in ./types are derived from these lists.

/** Flags raised by the camera loop; only these carry a video clip. */
export const CAMERA_FLAG_TYPES = ['no_face', 'multiple_faces', 'gaze_away', 'phone_detected'] as const;
/** Flags sent directly by their modules, without a clip. */
export const DIRECT_FLAG_TYPES = [
  'audio_suspicious',
  'tab_switch',
  'multiple_monitors',
  'unauthorized_app',
  'identity_mismatch',
] as const;
export const FLAG_TYPES = [...CAMERA_FLAG_TYPES, ...DIRECT_FLAG_TYPES] as const;
/** The camera flags an exam enables when its `enabledFlags` is absent. */
export const DEFAULT_ENABLED_FLAGS = ['no_face', 'multiple_faces', 'gaze_away'] as const;

/**
 * Face-descriptor distance bounds (small means the same person): below the first a match is approved, above
 * the second it is rejected, in between a proctor decides.
 */
export const FACE_DISTANCE_BOUNDS = [0.45, 0.65] as const;
export const [AUTO_APPROVE_BELOW, AUTO_REJECT_ABOVE] = FACE_DISTANCE_BOUNDS;

/** The editable profile fields, in the profile form's order; each is text, "" when empty. */
export const PROFILE_FIELDS = [
  'firstName',
  'lastName',
  'phone',
  'dateOfBirth',
  'streetAddress',
  'city',
  'stateProvince',
  'postalCode',
  'country',
  'timezone',
] as const;

/** The native half's command table, by name (the bridge's contract; the native build checks its own table). */
export const COMMAND_NAMES = [
  'get_lockdown_state',
  'engage_lockdown',
  'disengage_lockdown',
  'scan_blocked_apps',
  'kill_blocked_apps',
  'run_environment_check',
  'monitor_count',
  'capture_screen',
  'capture_all_screens',
  'request_screen_permission',
] as const;

// Why the client loaded the exam page again: its renderer stopped answering ("unresponsive": hung, or dead
// without a word), or the client ended it for its memory ("memory").
export const EXAM_PAGE_RESTART_REASONS = ['unresponsive', 'memory'] as const;

// The monitors of an exam visit, as the heartbeat's "monitors" field names them.
export const MONITOR_NAMES = [
  'lockdown',
  'blockedAppScan',
  'heartbeat',
  'camera',
  'cameraThumbnails',
  'screenCapture',
  'faceDetection',
  'gazeDetection',
  'phoneDetection',
  'audioRecording',
  'audioFlags',
  'liveAudio',
  'focusWatch',
  'identityRecheck',
] as const;
