# Sourced by the check scripts that take --expect-failure PATTERN (see check_verdict.sh for the
# verdict): reads the leading options and the operands of the script's command line.
#   parse_check_options COUNT USAGE "$@"
# takes --expect-failure PATTERN, and --edit SED_SCRIPT where USAGE names it, off the front of
# the arguments; sets `expect_failure` and `edit` (empty when not given) and the array
# `operands`, which must then hold exactly COUNT arguments, else it prints
# "usage: SCRIPT USAGE" on standard error and exits with status 2.
parse_check_options() {
  local count=$1 usage=$2
  shift 2
  expect_failure=""
  edit=""
  while [ $# -gt "$count" ]; do
    case "$1" in
      --expect-failure) expect_failure="$2"; shift 2 ;;
      --edit)
        [[ "$usage" == *--edit* ]] || break
        edit="$2"; shift 2 ;;
      *) break ;;
    esac
  done
  if [ $# -ne "$count" ]; then
    echo "usage: $0 $usage" >&2
    exit 2
  fi
  operands=("$@")
}
