# Sourced by the program's shell tests: a throwaway home under a new folder $root (removed on exit),
# with every XDG folder, the temporary folder and the cloud pointed inside it or at nothing, and no
# display or session bus, so a start of the program touches nothing of the real user's.
#   . throwaway_home.sh <name>
root=$(mktemp -d "${KORVANEL_TEST_TMP:-/tmp}/korvanel-$1-XXXXXX")
trap 'rm -rf "$root"' EXIT
export HOME=$root/home XDG_DATA_HOME=$root/home/.local/share XDG_CONFIG_HOME=$root/home/.config
export XDG_CACHE_HOME=$root/home/.cache XDG_RUNTIME_DIR=$root/runtime TMPDIR=$root/tmp
export KORVANEL_CLOUD_BASE_URL=http://127.0.0.1:9
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$TMPDIR" && mkdir -m 700 "$XDG_RUNTIME_DIR"
