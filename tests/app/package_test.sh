#!/usr/bin/env bash
# `cpack -G DEB` makes a package whose Depends come from the linked libraries and that holds the
# program, its resources and the desktop files, the polkit action naming the helper under /usr.
#   package_test.sh <cpack> <build folder>
set -u
cpack=$1
build=$2
out=$(mktemp -d "${KORVANEL_TEST_TMP:-/tmp}/korvanel-package-XXXXXX")
trap 'rm -rf "$out"' EXIT

failures=0
check() {  # name, command...
  local name=$1
  shift
  if "$@"; then echo "ok - $name"; else echo "not ok - $name"; failures=$((failures + 1)); fi
}

if ! "$cpack" -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  echo "not ok - cpack -G DEB"
  exit 1
fi
deb=$(ls "$out"/korvanel_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libyara9 libsqlite3-0; do
  check "Depends names $library" grep -q "\b$library\b" <<<"$depends"
done
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/korvanel ./usr/share/korvanel/rules/starter.yar \
            ./usr/share/korvanel/rules/droppers.yar \
            ./usr/share/korvanel/data/signatures.bin ./usr/share/korvanel/data/malicious_urls.bin \
            ./usr/share/applications/com.korvanel.app.desktop \
            ./usr/share/icons/hicolor/scalable/apps/com.korvanel.app.svg \
            ./usr/share/icons/hicolor/256x256/apps/com.korvanel.app.png \
            ./usr/share/metainfo/com.korvanel.app.metainfo.xml \
            ./usr/share/polkit-1/actions/com.korvanel.app.policy \
            ./usr/share/doc/korvanel/copyright; do
  check "the package holds $file" grep -q " $file\$" <<<"$contents"
done
dpkg-deb -x "$deb" "$out/root"
check "the polkit action names the helper under /usr" grep -q \
  '"org.freedesktop.policykit.exec.path">/usr/libexec/korvanel/korvanel-hosts-helper<' \
  "$out/root/usr/share/polkit-1/actions/com.korvanel.app.policy"
# One licence: the LICENSE at the root, the package's copyright file and the AppStream metadata.
license_line=$(head -n 1 "$(dirname "$0")/../../LICENSE")
check "LICENSE states the MIT licence" test "$license_line" = "MIT License"
check "the copyright file gives the program the same licence" \
  grep -qx 'License: Expat' "$out/root/usr/share/doc/korvanel/copyright"
check "the copyright file holds LICENSE's terms" grep -q \
  "$(sed -n 5p "$(dirname "$0")/../../LICENSE")" "$out/root/usr/share/doc/korvanel/copyright"
check "the AppStream metadata names the same licence" grep -q \
  '<project_license>MIT</project_license>' "$out/root/usr/share/metainfo/com.korvanel.app.metainfo.xml"
check "the packaged program answers --version" \
  test "$(env -u DISPLAY "$out/root/usr/bin/korvanel" --version)" = "$(dpkg-deb -f "$deb" Version | sed 's/^/Korvanel /')"
exit $((failures > 0))
