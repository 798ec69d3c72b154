// The exam service's records and requests, from the one definition shared with dev-service
// (protocol/types.ts), plus the profile form's field order (protocol/constants.ts).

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
  ResumeRequest,
  Session,
  User,
  Verification,
} from '../../protocol/types';

export { PROFILE_FIELDS } from '../../protocol/constants';
