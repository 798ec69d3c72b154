# Sourced by the scripts that install, build and test. `bounded NAME SECONDS CMD...` runs CMD under a time
# limit: past SECONDS, timeout(1) signals the step's whole process group (timeout leads a group of its own, so
# every child that stays in it goes too), SIGTERM first and SIGKILL 30 s later, and the step fails with
# "TIMED OUT: NAME after SECONDS s" on stderr and status 124. Any other status of CMD is returned as it is.
# Since the step's group is not the terminal's, an interrupt (Ctrl-C) or a SIGTERM of the calling script is
# passed on to it.
bounded() {
  local name=$1 limit=$2
  shift 2
  local status=0 pid interrupted=0
  timeout --kill-after=30 "$limit" "$@" &
  pid=$!
  trap 'interrupted=1; kill -TERM "$pid" 2>/dev/null' INT TERM
  wait "$pid" || status=$?
  # A trapped signal ends the first wait early; the step's own status comes with its exit.
  while kill -0 "$pid" 2>/dev/null; do
    status=0
    wait "$pid" || status=$?
  done
  trap - INT TERM
  if ((interrupted)); then
    echo "INTERRUPTED: $name" >&2
    return 130
  fi
  # 124: the limit; 137: still there after the grace, killed.
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "TIMED OUT: $name after $limit s" >&2
    return 124
  fi
  return "$status"
}
