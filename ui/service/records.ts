// The exam service's records and requests, from the one definition shared with dev-service
// (protocol/types.ts), plus the profile form's field order.
import type { ProfileField } from '../../protocol/types';

export type {
  Eligibility,
  Exam,
  FinalSessionStatus,
  FlagRequest,
  FlagType,
  HeartbeatRequest,
  Id,
  IdentityRequest,
  LoginResponse,
  ProfileField,
  ProfilePatchRequest,
  Session,
  User,
  Verification,
} from '../../protocol/types';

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
] as const satisfies readonly ProfileField[];
