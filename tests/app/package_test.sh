#!/usr/bin/env bash
# Builds the .deb from the build folder given, unpacks it into a scratch root as dpkg would
# lay it out, and runs the unpacked program's self-test with Debian's Chromium standing in
# for Microsoft Edge. Fails loudly on any step.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(find "$scratch/out" -maxdepth 1 -name 'kestrabel_*.deb')
[ -n "$deb" ] || { echo "no .deb was made"; cat "$scratch/cpack.log"; exit 1; }

fields=$(dpkg-deb -f "$deb" Package Depends Recommends)
echo "$fields"
grep -q '^Depends:.*libqt6widgets6' <<<"$fields" || { echo "Qt is not a dependency"; exit 1; }
grep -q '^Depends:.*qt6-qpa-plugins' <<<"$fields" || { echo "no Qt platform plugins"; exit 1; }
grep -q '^Recommends: chromium' <<<"$fields" || { echo "Chromium is not recommended"; exit 1; }

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/kestrabel usr/bin/kestrabel-cli usr/bin/kestrabel-downloader \
  usr/share/applications/kestrabel.desktop \
  usr/share/icons/hicolor/scalable/apps/kestrabel.svg usr/share/kestrabel/installation.sha256; do
  [ -f "$root/$file" ] || { echo "the package lacks /$file"; exit 1; }
done
listed=$(wc -l <"$root/usr/share/kestrabel/installation.sha256")

status=0
env -u DISPLAY -u QT_QPA_PLATFORM LOCALAPPDATA="$scratch/state" \
  KESTRABEL_BROWSER=/usr/bin/chromium \
  "$root/usr/bin/kestrabel" --self-test "$scratch/report.json" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the self-test exited with $status"
  cat "$scratch/state/Quorvel/Kestrabel/startup.log"
  exit 1
fi
cat "$scratch/report.json"
for expected in '"ok": true' '"frozen": true' '"gui": "passed"' '"browser_driver": "passed"' \
  "\"manifest_files_verified\": $listed," "\"runtime_prefix\": \"$root/usr\""; do
  grep -qF "$expected" "$scratch/report.json" || { echo "the report lacks $expected"; exit 1; }
done
echo "The unpacked package passed its self-test ($listed files verified)."
