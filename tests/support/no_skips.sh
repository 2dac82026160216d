# Sourced by test scripts. skip_or_fail REASON: exits 77 (the test is reported as skipped) on a
# developer's machine, or 1 where CI=true or OV_NO_SKIPS=1, so that a test that never ran cannot
# pass unseen.
skips_fail() {
  case "${CI:-}" in
    "" | false | 0) [ "${OV_NO_SKIPS:-}" = 1 ] ;;
    *) return 0 ;;
  esac
}

skip_or_fail() {
  if skips_fail; then
    echo "FAIL: would skip ($*), and with CI=true or OV_NO_SKIPS=1 a skip fails" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}
