// The identity check ("/identity-check"): the live webcam beside the registered photo, the face match, the
// submission and, when the service leaves the decision to a proctor, the wait. The state machine is in
// ./identityFlow; this screen owns the camera stream and stops it when it closes, by any route ("Back to My
// Exams" and Escape among them, until the session is being started).
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Navigate, useNavigate } from 'react-router';
import { getVerification, headshotUrl, probeHeadshot, submitVerification } from '../service/api';
import {
  captureVideoSnapshot,
  faceModelProgress,
  matchFace,
  subscribeFaceModels,
  warmUpFaceModels,
  type FaceModelProgress,
} from '../face/faceMatcher';
import { activateStoredSession } from '../service/flow';
import { periodicTimeout } from '../service/timeouts';
import { IdentityCheckFlow, POLL_INTERVAL_MS, type IdentityDeps, type IdentityView } from './identityFlow';
import type { User } from '../service/records';
import { activeSessionId, readActiveExam, readUser } from '../service/storage';
import { CAMERA_TEXTS, cameraFailure, NoCameraFacility } from './cameraErrors';
import { useEscapeKey, WaitingSince } from './backToExams';
import { isNativeShell } from '../native';
import { BusyButton, ScreenHeading, useFocusRescue, useThrottled } from '../app/screenFocus';
import { plannedMonitoring } from '../proctoring/MonitoringPanel';

// A screen reader reads a live region's text when it changes; faster than this, each reading is cut off.
export const PROGRESS_ANNOUNCE_MS = 1000;

export function IdentityCheck() {
  const [user] = useState(readUser);
  if (!user) return <Navigate to="/login" replace />;
  return <IdentityCheckCard user={user} />;
}

function displayName(user: User): string {
  return `${user.firstName ?? ''} ${user.lastName ?? ''}`.trim();
}

function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

function IdentityCheckCard({ user }: { user: User }) {
  const navigate = useNavigate();
  const videoRef = useRef<HTMLVideoElement>(null);
  const flowRef = useRef<IdentityCheckFlow | null>(null);
  const [view, setView] = useState<IdentityView>({ state: 'loading', error: '' });
  const models = useSyncExternalStore(subscribeFaceModels, faceModelProgress);
  const [photoFailed, setPhotoFailed] = useState(false);
  const userId = user.id === undefined || user.id === null ? null : String(user.id);
  const [photoUrl] = useState(() => (userId === null ? null : headshotUrl(userId)));
  const name = displayName(user);
  const [planned] = useState(() => plannedMonitoring(readActiveExam(), isNativeShell()));
  const card = useRef<HTMLDivElement>(null);
  const verifyButton = useRef<HTMLButtonElement>(null);
  const message = useRef<HTMLDivElement>(null);
  // "Retry" goes once pressed, and the buttons go once the check is decided: focus moves to what is left.
  useFocusRescue(card, () => verifyButton.current ?? message.current);

  useEffect(() => {
    const deps: IdentityDeps = {
      photoUrl: (id) => headshotUrl(id),
      probePhoto: probeHeadshot,
      matchFace,
      captureVideoSnapshot,
      activeSessionId,
      submitVerification,
      // A poll gives up after a few of its periods; the next one asks again.
      getVerification: (id) => getVerification(id, { timeoutMs: periodicTimeout(POLL_INTERVAL_MS) }),
      activate: activateStoredSession,
      onActivated: () => void navigate('/exam'),
    };
    const video = videoRef.current;
    let live = true;
    let stream: MediaStream | null = null;
    // Each start of the camera (the first, and Retry after a failure) has its number: a start that an
    // earlier one overtook releases what it got.
    let attempt = 0;
    const startCamera = async () => {
      const mine = ++attempt;
      try {
        const media = navigator.mediaDevices;
        if (!media?.getUserMedia) throw new NoCameraFacility();
        const obtained = await media.getUserMedia({ video: true, audio: false });
        // The screen may have closed, or the camera been asked for again, while it was starting.
        if (!live || mine !== attempt) return stopTracks(obtained);
        stopTracks(stream);
        stream = obtained;
        // A camera unplugged later gives no picture: say so, rather than let the next check blame a face.
        for (const track of obtained.getTracks()) {
          track.addEventListener?.('ended', () => {
            if (live && stream === obtained) flow.cameraLost(CAMERA_TEXTS.missing);
          });
        }
        if (!video) throw new Error('The camera view is not available');
        video.srcObject = obtained;
        await video.play();
        if (live && mine === attempt) flow.cameraReady();
      } catch (error) {
        if (!live || mine !== attempt) return;
        console.error('[Identity] Camera failed:', error);
        flow.cameraFailed(cameraFailure(error).text);
      }
    };
    deps.restartCamera = () => void startCamera();
    const flow = new IdentityCheckFlow(deps, setView);
    flowRef.current = flow;

    // Load the models and run them once now, while the camera starts and the student reads the screen, so
    // "Verify and Continue" pays only for the match. A failed load is reported by the match that needs it; a
    // warm-up still running when the screen closes stops at its next model.
    const warmUp = new AbortController();
    void warmUpFaceModels(warmUp.signal);

    void startCamera();

    return () => {
      live = false;
      warmUp.abort();
      flow.close();
      stopTracks(stream);
      if (video) video.srcObject = null;
    };
  }, [navigate]);

  const { state, error } = view;
  const showVerify = state === 'ready' || state === 'checking' || state === 'failed';
  const showRetry = state === 'failed' || state === 'rejected' || state === 'camera_failed';
  const canGoBack = state !== 'matched';
  // Leaving closes the screen, and its cleanup stops the camera, the warm-up, the poll and the activation
  // delay: nothing more reaches the service.
  const back = () => void navigate('/exams');
  useEscapeKey(canGoBack ? back : null);

  return (
    <main className="dark-page">
      <div className="dark-card identity-card" ref={card}>
        <ScreenHeading title="Identity Verification" />
        <p className="dark-muted identity-intro">
          Confirm that the live webcam below matches your registered photo.
          {name && (
            <>
              <br />
              Signed in as <strong>{name}</strong>.
            </>
          )}
        </p>
        <div className="identity-images">
          <figure className="identity-figure">
            <div className="identity-box">
              {photoUrl && !photoFailed && (
                <img src={photoUrl} alt="Your registered photo" onError={() => setPhotoFailed(true)} />
              )}
            </div>
            <figcaption className="identity-label">Registered photo</figcaption>
          </figure>
          <figure className="identity-figure">
            <div className="identity-box identity-box-live">
              <video ref={videoRef} muted playsInline autoPlay />
            </div>
            <figcaption className="identity-label">Live webcam</figcaption>
          </figure>
        </div>
        {planned.length > 0 && (
          <div className="identity-planned">
            <h2 className="identity-planned-title">During the exam, these are monitored</h2>
            <ul className="identity-planned-list">
              {planned.map((item) => (
                <li key={item}>{item}</li>
              ))}
            </ul>
          </div>
        )}
        {state === 'loading' && <p className="identity-starting">Starting camera...</p>}
        {/* Both regions are on the page from the start, so that the outcome is read when it arrives. */}
        <div role="alert" className="identity-region">
          {(state === 'failed' || state === 'rejected' || state === 'camera_failed') && error && (
            <div className="identity-message identity-error" tabIndex={-1} ref={message}>
              {error}
            </div>
          )}
        </div>
        <div role="status" className="identity-region">
          {state === 'matched' && (
            <div className="identity-message identity-success" tabIndex={-1} ref={message}>
              Identity verified. Starting exam...
            </div>
          )}
          {state === 'pending_proctor' && (
            <div className="identity-message identity-review" tabIndex={-1} ref={message}>
              <strong>Waiting for proctor review</strong>
              <span className="identity-review-detail">
                Our AI wasn&apos;t fully confident in the match. A proctor will review shortly. Please stay on this
                screen.
              </span>
              {view.since !== undefined && <WaitingSince since={view.since} />}
            </div>
          )}
        </div>
        <ModelProgress progress={models} />
        {(showRetry || showVerify || canGoBack) && (
          <div className="identity-actions">
            {canGoBack && (
              <button type="button" className="button button-secondary" onClick={back}>
                Back to My Exams
              </button>
            )}
            {showRetry && (
              <button type="button" className="button button-secondary" onClick={() => flowRef.current?.retry()}>
                Retry
              </button>
            )}
            {showVerify && (
              <BusyButton
                type="button"
                ref={verifyButton}
                className="button button-primary"
                busy={state === 'checking'}
                onClick={() => void flowRef.current?.verify(videoRef.current, userId)}
              >
                {state === 'checking' ? 'Verifying...' : 'Verify and Continue'}
              </BusyButton>
            )}
          </div>
        )}
        <p className="identity-footnote">Your proctor will also see both images for verification during the exam.</p>
      </div>
    </main>
  );
}

const MB = 1024 * 1024;

function megabytes(bytes: number): string {
  return (bytes / MB).toFixed(1);
}

// What the face models are doing, as far as it can be counted: the weights' bytes, then the models run once.
// The line keeps its place when there is nothing to say, so that "Verify and Continue" below it does not
// move under the student's pointer as the models get ready.
function ModelProgress({ progress: latest }: { progress: FaceModelProgress }) {
  const progress = useThrottled(latest, PROGRESS_ANNOUNCE_MS);
  let content = null;
  if (progress.phase === 'loading') {
    const { loadedBytes, totalBytes } = progress;
    content =
      totalBytes > 0 ? (
        <>
          Loading the face models: {megabytes(loadedBytes)} of {megabytes(totalBytes)} MB
          <progress value={loadedBytes} max={totalBytes} />
        </>
      ) : (
        'Loading the face models...'
      );
  } else if (progress.phase === 'preparing') {
    content = (
      <>
        Preparing...
        <progress value={progress.done} max={progress.total} />
      </>
    );
  }
  return (
    <div className="identity-models" role="status">
      {content}
    </div>
  );
}
