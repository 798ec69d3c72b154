#!/usr/bin/env bash
# Makes the updatable install from a release archive (lumedrix-VERSION-linux-x86_64.tar.gz, from cpack):
#   ROOT/versions/VERSION/...   the unpacked archive
#   ROOT/current -> versions/VERSION
# plus a desktop entry for the current version (with the "corvelleapp" scheme). ROOT defaults to
# ${XDG_DATA_HOME:-~/.local/share}/lumedrix; the user owns it, so the application can update itself there.
# Usage: packaging/install-updatable.sh VERSION ARCHIVE [ROOT]
set -euo pipefail

if (($# < 2 || $# > 3)); then
  echo "Usage: $0 VERSION ARCHIVE [ROOT]" >&2
  exit 2
fi
version=$1
archive=$2
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
root=${3:-$data_home/lumedrix}

if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]]; then
  echo "install-updatable: \"$version\" is not a version" >&2
  exit 2
fi
[ -f "$archive" ] || { echo "install-updatable: no archive at $archive" >&2; exit 2; }

mkdir -p "$root/versions"
target="$root/versions/$version"
if [ -e "$target" ]; then
  echo "install-updatable: $target exists already" >&2
  exit 1
fi
staging=$(mktemp -d "$root/versions/.unpack-XXXXXX")
trap 'rm -rf "$staging"' EXIT
tar -xzf "$archive" -C "$staging" --no-same-owner --no-same-permissions
[ -x "$staging/bin/lumedrix" ] || { echo "install-updatable: the archive has no bin/lumedrix" >&2; exit 1; }
mv "$staging" "$target"
trap - EXIT

# A new link renamed over the old one: `current` is never missing.
ln -sfn "versions/$version" "$root/.current-new"
mv -T "$root/.current-new" "$root/current"

applications="$data_home/applications"
mkdir -p "$applications"
sed "s|^Exec=lumedrix |Exec=$root/current/bin/lumedrix |" "$target/share/applications/com.lumedrix.desktop.desktop" \
  > "$applications/com.lumedrix.desktop.desktop"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$applications" 2>/dev/null || true
fi
echo "Lumedrix $version installed in $root; start it with $root/current/bin/lumedrix"
