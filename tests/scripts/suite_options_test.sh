#!/usr/bin/env bash
# scripts/run and the release suite of scripts/test share build/release. Whatever the
# tree's cache holds, configuring it as the release suite does must register every test:
# otherwise ctest runs a part of the suite and scripts/test still passes.
#
#   suite_options_test.sh
#
# Configures scratch trees in a temporary directory (no compile), with the very
# functions and option list of scripts/common.sh, and lists their tests with ctest -N.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"

fail() { echo "FAILED: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expect_release_suite DIR: the tests the release suite needs are registered in DIR.
expect_release_suite() {
  local dir=$1 tests
  tests=$(cd "$dir" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
  echo "$tests" | sed 's/^/  /'
  for t in e2e_tests ops_tests scale_out_tests package_test alert_rules_test; do
    grep -qx "$t" <<<"$tests" || fail "$t is not registered in $dir"
  done
  grep -q '^unit_' <<<"$tests" || fail "no unit_ test is registered in $dir"
  grep -qx 'BRIMWICK_SANITIZE:STRING=' "$dir/CMakeCache.txt" || fail "$dir is a sanitizer build"
}

# A fresh tree: scripts/run first (it configures, then builds only the server), then
# the release suite of scripts/test.
echo "== as scripts/run, then as the release suite"
configure_tree "$work/fresh" "${RELEASE_SUITE[@]}"
configure_tree "$work/fresh" "${RELEASE_SUITE[@]}"
expect_release_suite "$work/fresh"

# A tree whose cache has every option the other way, as an older scripts/run (tests
# off) or another script could leave it: the release suite states all of them again.
echo "== after a cache with tests, operations tests and benchmarks off"
configure_tree "$work/stale" Debug -DBRIMWICK_TESTS=ON -DBRIMWICK_OPS_TESTS=OFF \
  -DBRIMWICK_BENCHMARKS=OFF -DBRIMWICK_SANITIZE=thread
configure_tree "$work/stale" Debug -DBRIMWICK_TESTS=OFF
configure_tree "$work/stale" "${RELEASE_SUITE[@]}"
expect_release_suite "$work/stale"
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$work/stale/CMakeCache.txt" || fail "not a release build"

echo "PASSED"
