#!/usr/bin/env bash
# Verifying a 100 MB APK, side by side with sha256sum of the same file and
# with apksigner.
#
#   bench/apk/bench.sh [SIZE_MB]     (after scripts/build)
#
# Builds two signed APKs around one stored asset of random bytes (v1+v2+v3;
# minSdkVersion 24, where only v3 and v2 are checked, and 14, where the JAR
# signature's entry digests are checked too), then times with hyperfine and
# reports peak memory. Work files live in build/bench-apk/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-100}
exe=$top/build/kestrel-apkcert
[[ -x $exe ]] || { echo "build first: scripts/build" >&2; exit 1; }
work=$top/build/bench-apk
mkdir -p "$work"
cd "$work"
framework=/usr/share/android-framework-res/framework-res.apk
if [[ ! -f key.pk8 ]]; then
  openssl req -x509 -newkey rsa:2048 -keyout key.pem -nodes -subj "/CN=bench" -days 3650 \
    -out cert.pem 2>/dev/null
  openssl pkcs8 -topk8 -nocrypt -outform DER -in key.pem -out key.pk8
fi
for min in 24 14; do
  apk=big-min$min-${size}m.apk
  [[ -f $apk ]] && continue
  rm -rf src$min && mkdir -p src$min/assets
  cat >src$min/AndroidManifest.xml <<XML
<manifest xmlns:android="http://schemas.android.com/apk/res/android" package="org.kestrel.bench">
  <uses-sdk android:minSdkVersion="$min"/>
</manifest>
XML
  head -c $((size * 1024 * 1024)) /dev/urandom >src$min/assets/blob.bin
  aapt package -f -0 bin -M src$min/AndroidManifest.xml -I $framework -A src$min/assets -F unsigned.apk
  apksigner sign --key key.pk8 --cert cert.pem --out $apk unsigned.apk
  rm -rf src$min unsigned.apk
done
ls -l big-*-${size}m.apk
for min in 24 14; do
  apk=big-min$min-${size}m.apk
  echo "== $apk: verdicts"
  "$exe" $apk | grep -E '"verified"|certificate_error'
  apksigner verify $apk && echo "apksigner: verifies"
  echo "== $apk: peak memory (KiB)"
  /usr/bin/time -f "kestrel-apkcert %M" "$exe" $apk >/dev/null
  /usr/bin/time -f "sha256sum       %M" sha256sum $apk >/dev/null
  /usr/bin/time -f "apksigner       %M" apksigner verify $apk >/dev/null
  cat $apk >/dev/null  # warm the page cache for every command alike
  hyperfine -N --warmup 2 --runs 10 --export-markdown bench-min$min.md \
    "sha256sum $apk" "$exe $apk" "apksigner verify $apk"
done
