#!/bin/sh
# Runs a test program on a virtual display of its own (a free display number is picked).
# Toolkit settings stay in memory: there is no session bus to store them.
export GSETTINGS_BACKEND=memory
# In the AddressSanitizer build: the toolkit's own leaks are not reported.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp"
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
