# Sourced by the check scripts that take --expect-failure PATTERN: ends the script with its
# verdict. The script has filled the array `problems` and set `expect_failure` (empty for a plain
# run) and passes its report text.
#   plain run:          prints the report, then "  OK" and exit 0 when there are no problems,
#                       else exit 1;
#   --expect-failure:   exit 0 only when there are problems and the report matches PATTERN, so
#                       a deliberately broken input proves the check fires for its own reason.
conclude() {
  local text=$1
  echo "$text"
  if [ -z "$expect_failure" ]; then
    [ ${#problems[@]} -eq 0 ] && echo "  OK" && exit 0
    exit 1
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "expected the check to fail with /$expect_failure/, but it passed"
    exit 1
  fi
  if ! grep -Eq -- "$expect_failure" <<< "$text"; then
    echo "the check failed, but not with /$expect_failure/"
    exit 1
  fi
  echo "  failed as expected (/$expect_failure/)"
  exit 0
}
