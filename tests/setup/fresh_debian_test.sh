#!/usr/bin/env bash
# The README's commands on a truly fresh Debian 12: a minimal debootstrap with git, ca-certificates
# and sudo only, entered as its own root (pivot_root in a private mount namespace, not chroot, so
# that the tests' user namespaces still work), with CI=true and no standard input. A clean clone of
# the repository runs scripts/test there (or the command given). It needs root, debootstrap and the
# Debian archive, and takes the better part of an hour, so it is no ctest; run it by hand after
# changing scripts/setup or anything that calls a program the build or the tests had not used.
#   tests/setup/fresh_debian_test.sh [repository to clone, this one by default] [command...]
# KORVANEL_FRESH_ROOT keeps the system in that folder for another run (it is made when missing).
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
shift || true
command=("$@")
((${#command[@]} > 0)) || command=(scripts/test)
[ "$(id -u)" -eq 0 ] || { echo "fresh_debian_test: run as root" >&2; exit 2; }

if [ -n "${KORVANEL_FRESH_ROOT:-}" ]; then
  root=$KORVANEL_FRESH_ROOT
else
  root=$(mktemp -d "${TMPDIR:-/tmp}/korvanel-fresh-XXXXXX")
  trap 'rm -rf --one-file-system "$root"' EXIT
fi
# The archive is the one this machine's own apt fetches bookworm from, read as apt reads its
# sources: sources.list and the *.list files in one-line form, the *.sources files in deb822 form
# (stanzas of fields, "Enabled: no" switching one off). The first "deb" source that offers the
# suite itself (not -security or -updates) is taken.
suite=bookworm
apt_archive() {
  local etc=/etc/apt list=() deb822=() f
  [ -f "$etc/sources.list" ] && list+=("$etc/sources.list")
  for f in "$etc"/sources.list.d/*.list; do [ -f "$f" ] && list+=("$f"); done
  for f in "$etc"/sources.list.d/*.sources; do [ -f "$f" ] && deb822+=("$f"); done
  if ((${#list[@]} > 0)); then
    # deb [option=value ...] uri suite [component...]
    awk -v suite="$suite" '
      { sub(/#.*/, "") }
      $1 != "deb" { next }
      { i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit } }' "${list[@]}"
  fi
  if ((${#deb822[@]} > 0)); then
    awk -v suite="$suite" '
      function flush(   n, s, u, k) {
        if (types ~ /(^| )deb( |$)/ && enabled != "no") {
          n = split(suites, s, " ")
          for (k = 1; k <= n; k++) if (s[k] == suite) { split(uris, u, " "); print u[1]; exit }
        }
        types = ""; uris = ""; suites = ""; enabled = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { next }  # a continuation line: only Signed-By uses them
      { name = tolower($1); sub(/:$/, "", name); $1 = ""; sub(/^ +/, ""); value = $0 }
      name == "types" { types = value } name == "uris" { uris = value }
      name == "suites" { suites = value } name == "enabled" { enabled = tolower(value) }
      END { flush() }' "${deb822[@]}"
  fi
}
if [ ! -x "$root/usr/bin/git" ]; then
  archive=$(apt_archive | head -n 1)
  [ -n "$archive" ] ||
    { echo "fresh_debian_test: no apt source of this machine offers $suite" >&2; exit 2; }
  debootstrap --variant=minbase --include=git,ca-certificates,sudo "$suite" "$root" "$archive" \
    >"$root.debootstrap.log" 2>&1 || { tail -n 20 "$root.debootstrap.log"; exit 1; }
fi
rm -rf "$root/root/korvanel"
git clone -q "$repo" "$root/root/korvanel"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A machine that reaches the registries through a proxy of its own trusts that proxy's authority
# locally; the fresh system must too, or nothing it fetches would verify.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" env -u TMPDIR update-ca-certificates >/dev/null
fi

started=$(date +%s)
unshare -m --propagation private bash -euo pipefail -c '
  root=$1
  shift
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"
  cd "$root"
  mkdir -p old
  pivot_root . old
  umount -l /old
  cd /root/korvanel
  exec env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 CI=true NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt "$@" </dev/null
' bash "$root" "${command[@]}"
echo "ok - ${command[*]} passed on a fresh Debian 12 in $(( ($(date +%s) - started) / 60 )) min," \
  "$(du -sh --one-file-system "$root" | cut -f1) on disk"
