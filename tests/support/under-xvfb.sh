#!/bin/sh
# Runs a test program on a virtual display of its own. The server picks a free display
# number itself and says which (-displayfd): programs started side by side never race for
# one, as they may when each guesses a free number.
# Toolkit settings stay in memory: there is no session bus to store them.
export GSETTINGS_BACKEND=memory
# In the AddressSanitizer build: the toolkit's own leaks are not reported.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp"

dir=$(mktemp -d) || exit 1
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' INT TERM HUP

mkfifo "$dir/display" || exit 1
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/server.log" &
server=$!
# One line with the display number once the server accepts clients; nothing if it failed.
read -r number <"$dir/display"
if [ -z "$number" ]; then
  echo "the virtual display did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
fi
DISPLAY=":$number" "$@"
