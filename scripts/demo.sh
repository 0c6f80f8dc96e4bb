#!/usr/bin/env bash
# Runs a demo of the plug-ins on this machine. See --help.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

usage() {
  cat <<'TEXT'
usage: scripts/demo.sh [--port N] [--page-port N] [--codec h264|vp8] [--time-limit SECONDS] [--verbose]
       scripts/demo.sh --webview [URL]
       scripts/demo.sh --help

Without --webview: the streaming demo. It builds what is missing (the first run takes a
few minutes), starts qvr-demo (a stand-in editor with a few windows, one docked view and
music, which loads libQivara) and prints the address of the viewer page last: open it in
a browser on this machine to list the editor's windows, watch one live and drive it with
mouse and keys. Ctrl+C stops it.

  --port N               port of libQivara's server on 127.0.0.1 (default: any free one)
  --page-port N          port of the viewer page on 127.0.0.1 (default: any free one)
  --codec h264|vp8       the video codec to prefer (default: H.264; the page can switch)
  --time-limit SECONDS   stop by itself after this long

  --verbose              show the library's lines on the terminal too (they always go
                         to build/qvr-demo.log)

  --webview [URL]  Open a small editor window whose scene view shows a web page
                   through the web view plug-in (Sollance), with its drag gateway
                   laid over it. Without URL the page is the viewer page of a
                   qvr-demo started alongside (stopped again with the window). The
                   window opens on your display when there is one and stays until
                   you close it; otherwise it is drawn on a virtual display. Either
                   way a picture of the window is written under build/artifacts/ and
                   its path printed. A page that cannot load ends it within seconds,
                   with the reason. The streaming demo's options do not apply.
  --help           Show this text.
TEXT
}

# Installs what is missing and builds the given targets the way the tests are built.
build_targets() {
  if [ ! -d "$build" ]; then echo "demo: the first run installs packages and builds for a few minutes"; fi
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVR_WERROR=ON >/dev/null
  cmake --build "$build" --target "$@"
}

host_pid=""
viewer_url=""

# Starts qvr-demo in the background for the web view to show its viewer page, and sets
# viewer_url to that page's address.
start_viewer_host() {
  local out="$build/artifacts/webview-qvr-demo.out" url="" waited
  "$build/tools/qvr-demo/qvr-demo" --log "$build/artifacts/webview-qvr-demo.log" >"$out" 2>&1 &
  host_pid=$!
  for waited in $(seq 200); do
    url=$(sed -n 's/^\[demo\] viewer page: \(http[^ ]*\).*/\1/p' "$out" | head -n 1)
    if [ -n "$url" ] || ! kill -0 "$host_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$url" ]; then
    echo "demo: qvr-demo served no viewer page within $((waited / 10)) s; it said:" >&2
    cat "$out" >&2
    return 1
  fi
  viewer_url=$url
}

# SIGTERM, not SIGINT: a script's background jobs ignore SIGINT.
stop_viewer_host() {
  if [ -z "$host_pid" ]; then return 0; fi
  kill -TERM "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  host_pid=""
}

webview_demo() {
  local url=${1:-}
  if [ -n "$url" ]; then
    build_targets Sollance sollance-webview-demo
  else
    build_targets Qivara qvr-demo Sollance sollance-webview-demo
  fi
  mkdir -p "$build/artifacts"
  if [ -z "$url" ]; then
    trap stop_viewer_host EXIT
    start_viewer_host
    url=$viewer_url
    echo "demo: the web view shows the viewer page at $url; qvr-demo's log: build/artifacts/webview-qvr-demo.log"
  fi
  local shot="$build/artifacts/webview-demo.png"
  local demo=("$build/tools/webview-demo/sollance-webview-demo" --screenshot "$shot" --url "$url")
  if [ -n "${DISPLAY:-}" ]; then
    local status=0
    "${demo[@]}" --stay || status=$?
    # 3: the display could not be opened; anything else is the demo's own answer.
    if [ "$status" != 3 ]; then return "$status"; fi
    echo "demo: no usable display at $DISPLAY; drawing on a virtual one" >&2
  fi
  GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "${demo[@]}"
}

streaming_demo() {
  build_targets Qivara qvr-demo
  echo "demo: starting qvr-demo; Ctrl+C stops it"
  # The demo itself answers Ctrl+C: it runs the library's stop sequence and joins its threads.
  exec "$build/tools/qvr-demo/qvr-demo" "$@"
}

mode=streaming
url=""
demo_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --webview)
      mode=webview
      if [ $# -gt 1 ] && [[ "$2" != -* ]]; then url=$2; shift; fi
      ;;
    --port|--page-port|--codec|--time-limit)
      if [ $# -lt 2 ]; then echo "demo: $1 needs a value" >&2; usage >&2; exit 2; fi
      demo_args+=("$1" "$2")
      shift
      ;;
    --verbose) demo_args+=("$1") ;;
    *) echo "demo: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

if [ "$mode" = webview ] && [ ${#demo_args[@]} -gt 0 ]; then
  echo "demo: --webview ignores ${demo_args[*]}" >&2
fi
case "$mode" in
  webview) webview_demo "$url" ;;
  *) streaming_demo "${demo_args[@]}" ;;
esac
