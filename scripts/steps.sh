# Shared by the scripts: each step prints one line and keeps its full output
# in a log file, shown when the step fails. VERBOSE=1 shows everything as it
# happens instead. Sourced, not run.

# step LOG "what it does" COMMAND...: runs the command with its output in LOG
# (or on the terminal with VERBOSE=1); on failure prints the log and returns
# the command's status.
step() {
  local log="$1" what="$2"
  shift 2
  if [ "${VERBOSE:-0}" = 1 ]; then
    echo "== $what"
    "$@"
    return
  fi
  mkdir -p "$(dirname "$log")"
  printf '%s ... ' "$what"
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "done"
  else
    echo "FAILED (exit $status); its log, $log:"
    cat "$log"
  fi
  return "$status"
}
