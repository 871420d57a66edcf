#!/usr/bin/env bash
# ./test runs once more the tests that failed without running (at once, with no output): which
# tests tools/common.sh finds so in a ctest log.
set -u
root=$1
. "$root/tools/common.sh"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# name, log lines (\n between), failed, unstarted
check() {
  printf '%b\n' "$2" >"$folder/log"
  local failed unstarted
  failed=$(fx_failed_tests "$folder/log" | paste -sd, -)
  unstarted=$(fx_unstarted_tests "$folder/log" | paste -sd, -)
  [ "$failed" = "$3" ] || fail "$1: failed '$failed', not '$3'"
  [ "$unstarted" = "$4" ] || fail "$1: unstarted '$unstarted', not '$4'"
}

check "ended at once" \
  "373/492 Test #306: ItemIO.writes/inProcess  # GetParam() = 4-byte object <00-00 00-00> ....***Failed    0.01 sec\n\n374/492 Test #211: Installer.freshPrefixTemplate .......   Passed   16.03 sec\n\n99% tests passed, 1 tests failed out of 492\n\nThe following tests FAILED:\n\t306 - ItemIO.writes/inProcess  # GetParam() = 4-byte object <00-00 00-00> (Failed)\nErrors while running CTest" \
  306 306
check "ran and failed" \
  "  3/495 Test #190: ConfigSerial.sharedLineOnCom7OnASlowLine ....***Failed   33.93 sec\nRunning main() from gtest_main.cc\n 12/495 Test  #85: DeviceRecordClose.sets ....***Failed    0.02 sec\n\n 13/495 Test  #86: DeviceRecordLoad.a ....***Failed    0.10 sec\n\n 14/495 Test  #87: DeviceRecordLoad.b ....***Failed    0.05 sec\nRunning main() from gtest_main.cc\n\nThe following tests FAILED:\n\t 85 - DeviceRecordClose.sets (Failed)\n\t 86 - DeviceRecordLoad.a (Failed)\n\t 87 - DeviceRecordLoad.b (Failed)\n\t190 - ConfigSerial.sharedLineOnCom7OnASlowLine (Failed)" \
  85,86,87,190 85
check "a time-out" \
  "417/495 Test #320: BrowseNames.filters ....***Timeout 120.03 sec\n\nThe following tests FAILED:\n\t320 - BrowseNames.filters (Timeout)" \
  320 ""
check "all passed" \
  "  1/2 Test #1: A.b ....   Passed    0.01 sec\n\n100% tests passed, 0 tests failed out of 2" \
  "" ""
[ "$failures" -eq 0 ] && echo "all passed"
exit "$failures"
