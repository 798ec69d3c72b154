export const VERSION_TEXT = `v${__LUMEDRIX_VERSION__}`;

export function VersionLabel() {
  return (
    <div className="version-label" aria-hidden="true">
      {VERSION_TEXT}
    </div>
  );
}
