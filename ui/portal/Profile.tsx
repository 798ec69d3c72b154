// Profile ("/profile"): loaded once per opening. The header and the stored user keep the values loaded at
// opening; saving sends the form's ten fields; the photo version counter makes the avatar fetch again.
import { useEffect, useRef, useState, type ChangeEvent, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { getMe, headshotUrl, updateProfile, uploadHeadshot } from '../service/api';
import { BusyButton, ScreenHeading } from '../app/screenFocus';
import { NavBar } from './NavBar';
import { PROFILE_FIELDS, type ProfileField, type ProfilePatchRequest, type User } from '../service/records';
import { hasToken } from '../service/storage';
import { signOut } from './signOut';

export const SAVED_VISIBLE_MS = 3000;

export const PHOTO_TEXTS = {
  uploaded: 'Your new photo was uploaded.',
  refused: 'The photo was not accepted. Choose a JPEG or PNG image and try again.',
} as const;

function formFrom(user: User): ProfilePatchRequest {
  const form = {} as ProfilePatchRequest;
  for (const field of PROFILE_FIELDS) {
    const value = user[field];
    form[field] = typeof value === 'string' ? value : '';
  }
  return form;
}

export function Profile() {
  const navigate = useNavigate();
  const [user, setUser] = useState<User | null>(null);
  const [form, setForm] = useState<ProfilePatchRequest | null>(null);

  useEffect(() => {
    let live = true;
    void (async () => {
      if (!(await hasToken())) return;
      const me = await getMe();
      if (!live) return;
      if (me.ok) {
        setUser(me.value);
        setForm(formFrom(me.value));
      } else if (me.cause === 'unauthorized') {
        await signOut(navigate, 'expired');
      }
    })();
    return () => {
      live = false;
    };
  }, [navigate]);

  return (
    <div className="portal-page">
      <NavBar />
      <main className="portal-scroll">
        {user && form ? (
          <ProfileCard user={user} form={form} setForm={setForm} />
        ) : (
          <p className="centered-muted">Loading profile...</p>
        )}
      </main>
    </div>
  );
}

interface ProfileCardProps {
  user: User;
  form: ProfilePatchRequest;
  setForm: (update: (form: ProfilePatchRequest | null) => ProfilePatchRequest | null) => void;
}

function ProfileCard({ user, form, setForm }: ProfileCardProps) {
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [photoVersion, setPhotoVersion] = useState(0);
  // What the last upload came to, said beside the button (the avatar alone changes silently).
  const [photoNote, setPhotoNote] = useState<{ text: string; good: boolean } | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const savedTimer = useRef<number | undefined>(undefined);

  useEffect(() => () => window.clearTimeout(savedTimer.current), []);

  function change(field: ProfileField) {
    return (event: ChangeEvent<HTMLInputElement>) => {
      const value = event.target.value;
      setForm((current) => (current ? { ...current, [field]: value } : current));
    };
  }

  async function save(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (saving) return;
    window.clearTimeout(savedTimer.current);
    setSaving(true);
    setSaved(false);
    const answer = await updateProfile(form);
    setSaving(false);
    if (answer.ok) {
      setSaved(true);
      savedTimer.current = window.setTimeout(() => setSaved(false), SAVED_VISIBLE_MS);
    }
  }

  async function upload(event: ChangeEvent<HTMLInputElement>) {
    const input = event.target;
    const file = input.files?.[0];
    if (!file) return;
    setUploading(true);
    setPhotoNote(null);
    const answer = await uploadHeadshot(file);
    if (answer.ok) {
      setPhotoVersion((version) => version + 1);
      setPhotoNote(answer.value ? { text: PHOTO_TEXTS.uploaded, good: true } : { text: PHOTO_TEXTS.refused, good: false });
    } else {
      setPhotoNote({ text: answer.error, good: false });
    }
    setUploading(false);
    // Choosing the same file again must still count as a choice.
    input.value = '';
  }

  const fullName = `${user.firstName ?? ''} ${user.lastName ?? ''}`;
  const initials = `${user.firstName?.charAt(0) ?? ''}${user.lastName?.charAt(0) ?? ''}`;
  const photo = user.headshotKey ? headshotUrl(user.id, photoVersion) : null;

  return (
    <div className="portal-column portal-column-form">
      <ScreenHeading className="portal-heading" title="Profile" />
      <p className="portal-subtitle">Manage your personal information</p>
      <div className="card profile-card">
        <div className="profile-header">
          <div className="avatar" aria-busy={uploading}>
            {photo ? <img src={photo} alt="Your profile photo" /> : <span aria-hidden="true">{initials}</span>}
            {uploading && (
              <div className="avatar-veil">
                <div className="spinner" aria-label="Uploading photo" />
              </div>
            )}
          </div>
          <div className="profile-identity">
            <p className="profile-name">{fullName}</p>
            <p className="profile-email">{user.email}</p>
            <BusyButton
              type="button"
              className="link-button"
              busy={uploading}
              onClick={() => fileInput.current?.click()}
            >
              {uploading ? 'Uploading...' : 'Change photo'}
            </BusyButton>
            <p className={`profile-photo-note${photoNote?.good === false ? ' profile-photo-note-bad' : ''}`} role="status">
              {photoNote?.text}
            </p>
            <input
              ref={fileInput}
              className="visually-hidden"
              type="file"
              accept="image/jpeg,image/png"
              tabIndex={-1}
              aria-label="Profile photo file"
              onChange={(event) => void upload(event)}
            />
          </div>
        </div>
        <form className="profile-form" onSubmit={(event) => void save(event)}>
          <div className="form-row">
            <Field id="firstName" label="First name" value={form.firstName} onChange={change('firstName')} />
            <Field id="lastName" label="Last name" value={form.lastName} onChange={change('lastName')} />
          </div>
          <div className="form-row">
            <Field id="phone" label="Phone" type="tel" value={form.phone} onChange={change('phone')} />
            <Field
              id="dateOfBirth"
              label="Date of birth"
              type="date"
              value={form.dateOfBirth}
              onChange={change('dateOfBirth')}
            />
          </div>
          <div className="form-row">
            <Field
              id="streetAddress"
              label="Street address"
              value={form.streetAddress}
              onChange={change('streetAddress')}
            />
          </div>
          <div className="form-row">
            <Field id="city" label="City" value={form.city} onChange={change('city')} />
            <Field
              id="stateProvince"
              label="State/Province"
              value={form.stateProvince}
              onChange={change('stateProvince')}
            />
            <Field id="postalCode" label="Postal code" value={form.postalCode} onChange={change('postalCode')} />
          </div>
          <div className="form-row">
            <Field id="country" label="Country" value={form.country} onChange={change('country')} />
            <Field id="timezone" label="Timezone" value={form.timezone} onChange={change('timezone')} />
          </div>
          <div className="profile-actions">
            <BusyButton type="submit" className="button button-primary" busy={saving}>
              {saving ? 'Saving...' : 'Save Changes'}
            </BusyButton>
            <span className="saved-text" role="status">
              {saved ? 'Saved!' : ''}
            </span>
          </div>
        </form>
      </div>
    </div>
  );
}

interface FieldProps {
  id: ProfileField;
  label: string;
  value: string;
  type?: 'text' | 'tel' | 'date';
  onChange: (event: ChangeEvent<HTMLInputElement>) => void;
}

function Field({ id, label, value, type = 'text', onChange }: FieldProps) {
  const inputId = `profile-${id}`;
  return (
    <div className="field">
      <label htmlFor={inputId}>{label}</label>
      <input id={inputId} name={id} type={type} value={value} onChange={onChange} />
    </div>
  );
}
