#!/usr/bin/env bash
# The release step: signs a release archive with the minisign CLI and writes the update manifest for it.
# The trusted comment names the version and the platform, and the client refuses a signature whose comment
# does not match the manifest's, so a signed old release can never be offered as a newer one.
# Usage: packaging/sign-release.sh SECRET_KEY VERSION PLATFORM ARCHIVE BASE_URL [NOTES]
#   writes ARCHIVE.minisig and, beside ARCHIVE, latest.json offering BASE_URL/$(basename ARCHIVE)
set -euo pipefail

if (($# < 5 || $# > 6)); then
  echo "Usage: $0 SECRET_KEY VERSION PLATFORM ARCHIVE BASE_URL [NOTES]" >&2
  exit 2
fi
key=$1 version=$2 platform=$3 archive=$4 base_url=${5%/} notes=${6:-}
case $platform in
  linux-x86_64 | darwin-aarch64 | darwin-x86_64) ;;
  *) echo "sign-release: unknown platform $platform" >&2; exit 2 ;;
esac

minisign -S -s "$key" -m "$archive" -x "$archive.minisig" \
  -t "lumedrix-update version=$version platform=$platform" </dev/null >/dev/null
VERSION=$version PLATFORM=$platform URL="$base_url/$(basename "$archive")" NOTES=$notes SIG_FILE="$archive.minisig" \
  node -e '
    const fs = require("node:fs");
    const e = process.env;
    const manifest = { version: e.VERSION, notes: e.NOTES, pub_date: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
      platforms: { [e.PLATFORM]: { url: e.URL, signature: fs.readFileSync(e.SIG_FILE, "utf8") } } };
    process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");
  ' > "$(dirname "$archive")/latest.json"
echo "signed $archive; manifest: $(dirname "$archive")/latest.json"
