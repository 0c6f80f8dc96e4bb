#!/bin/sh
# Runs a test program on a virtual display of its own (a free display number is picked).
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
