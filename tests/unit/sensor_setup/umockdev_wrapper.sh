#!/bin/sh
# Runs a test binary with umockdev's preload. An instrumented binary must
# then not insist on AddressSanitizer coming first in the library list.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
