#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the desktop entry, and starts the installed
# program offscreen in a fresh home with no build or source tree in sight: it must come up and
# keep running (demo mode) until it is stopped.
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix/usr" >/dev/null

entry="$prefix/usr/share/applications/orvella.desktop"
for f in "$prefix/usr/bin/orvella" "$prefix/usr/lib/orvella/orvella" "$entry" \
         "$prefix/usr/share/icons/hicolor/scalable/apps/orvella.svg" \
         "$prefix/usr/lib/orvella/resources/Frameworks/falc.json"; do
  [ -e "$f" ] || { echo "not installed: ${f#"$prefix"}"; exit 1; }
done
desktop-file-validate "$entry"
grep -qx "Exec=$prefix/usr/bin/orvella" "$entry" || { echo "Exec names another program:"; grep '^Exec=' "$entry"; exit 1; }
grep -qx 'Categories=AudioVideo;Accessibility;' "$entry"

# Started from elsewhere, as a launcher does; the build's resources are moved out of its reach.
home="$prefix/home"
mkdir -p "$home" "$prefix/runtime"
chmod 700 "$prefix/runtime"
hidden="$build_dir/resources.hidden-by-install-test"
mv "$build_dir/resources" "$hidden"
restore() { mv "$hidden" "$build_dir/resources"; rm -rf "$prefix"; }
trap restore EXIT
cd "$home"
set +e
env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$prefix/runtime" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_HOME="$home/.local/share" DBUS_SESSION_BUS_ADDRESS=disabled: QT_QPA_PLATFORM=offscreen \
  timeout 5 "$prefix/usr/bin/orvella" >"$prefix/out.log" 2>&1
status=$?
set -e
if [ "$status" -ne 124 ]; then
  echo "the installed program ended by itself (status $status):"
  cat "$prefix/out.log"
  exit 1
fi
if grep -iE 'qml|could not be built|error' "$prefix/out.log"; then
  echo "the installed program reported problems"
  exit 1
fi
echo "installed into a temporary prefix; started and kept running until stopped"
