#!/usr/bin/env bash
# Makes one shared fixture into the cache, as the first test to need it
# would: ctest runs it as a test of its own before the tests that need it,
# so that none of them waits for it while holding a job slot.
#   make_fixture.sh sample-card|corpus CLI SOURCE_DIR CACHE_DIR
kind=$1
shift
source "$(dirname "$0")/../lib.sh"
source "$src_dir/tests/scenarios/e2e.sh"
case $kind in
  sample-card) sample_fixture >/dev/null ;;
  corpus) corpus_fixture >/dev/null ;;
  *) fail "no fixture called $kind" ;;
esac
