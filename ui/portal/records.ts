// The exam service's records as the client reads them. Fields not listed are kept as received (records are
// stored whole), hence the open index signatures.

export type Identifier = string;

export interface User {
  id: Identifier;
  email: string;
  role: string;
  firstName?: string;
  lastName?: string;
  phone?: string;
  dateOfBirth?: string;
  streetAddress?: string;
  city?: string;
  stateProvince?: string;
  postalCode?: string;
  country?: string;
  timezone?: string;
  headshotKey?: unknown;
  [field: string]: unknown;
}

export type TimeLimitBehavior = 'warn_and_submit' | 'hard_stop' | 'no_auto_stop';

export interface Exam {
  title: string;
  durationMinutes: number;
  scheduledStart?: string | null;
  scheduledEnd?: string | null;
  examUrl?: string | null;
  blockedApps?: string[];
  timeLimitBehavior?: TimeLimitBehavior | string;
  gazeThresholdSeconds?: number;
  enabledFlags?: string[];
  [field: string]: unknown;
}

export interface Session {
  id: Identifier;
  status: string;
  exam: Exam;
  startedAt?: string | null;
  completedAt?: string | null;
  flagCount?: number;
  [field: string]: unknown;
}

export type EligibilityStatus = 'too_early' | 'open' | 'closed' | 'ended';

export interface Eligibility {
  status: EligibilityStatus | string;
  canLaunch?: boolean;
  earliestLaunch?: string | null;
  attemptsRemaining?: number;
  maxAttempts?: number;
  [field: string]: unknown;
}

export type VerificationStatus = 'auto_approved' | 'auto_rejected' | 'approved' | 'rejected';

export interface Verification {
  id: Identifier;
  status: VerificationStatus | string;
  [field: string]: unknown;
}

export type FlagType =
  | 'no_face'
  | 'multiple_faces'
  | 'gaze_away'
  | 'phone_detected'
  | 'audio_suspicious'
  | 'unauthorized_app'
  | 'multiple_monitors'
  | 'tab_switch'
  | 'identity_mismatch';

export type FinalStatus = 'completed' | 'terminated';

// The ten editable profile fields, in form order; each is "" when empty.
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
export type ProfileField = (typeof PROFILE_FIELDS)[number];
export type ProfileUpdate = Record<ProfileField, string>;

export type LockdownHeartbeat =
  | { processMonitorActive: boolean; screenshotBlocked: boolean; keyboardIntercepted: boolean; webcamActive: boolean }
  | { monitorCount: number };

export interface LoginRequest {
  email: string;
  password: string;
}
export interface LoginResponse {
  token: string;
  user: User;
}
export interface IdentityRequest {
  sessionId: Identifier;
  aiScore: number | null;
  webcamSnapshot: string | null;
}
export interface FlagRequest {
  sessionId: Identifier;
  type: FlagType;
  confidence: number;
}
