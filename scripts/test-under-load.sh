#!/usr/bin/env bash
# Runs the test command of the README (`bash scripts/install-deps.sh && make
# test`) RUNS times in a row while one busy process per core keeps the
# machine loaded, and prints a table: run, duration, load average, failures
# and the tests that failed.
#
#   bash scripts/test-under-load.sh [RUNS] [BUSY]
#
# RUNS defaults to 5, BUSY (the busy processes) to the number of cores. The
# busy processes are `stress-ng --cpu BUSY` when stress-ng is installed, else
# shell loops; they are started once, before the first run, and stopped when
# the script ends, however it ends. Each run's whole output is kept in the
# log folder the script names. Exit status 0 when every run passed.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RUNS="${1:-5}"
BUSY="${2:-$(nproc)}"
case "$RUNS$BUSY" in
  *[!0-9]*|"") echo "usage: $0 [RUNS] [BUSY]  (whole numbers)" >&2; exit 2 ;;
esac
[ "$RUNS" -ge 1 ] || { echo "$0: RUNS must be at least 1" >&2; exit 2; }

LOGS="$(mktemp -d "${TMPDIR:-/tmp}/qor-under-load-XXXXXX")"
BUSY_PIDS=()
SAMPLER_PID=""

stop_load() {
  [ -n "$SAMPLER_PID" ] && kill "$SAMPLER_PID" 2>/dev/null || true
  for pid in "${BUSY_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${BUSY_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  BUSY_PIDS=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM

if [ "$BUSY" -gt 0 ]; then
  if command -v stress-ng >/dev/null 2>&1; then
    how="stress-ng --cpu $BUSY"
    stress-ng --cpu "$BUSY" --timeout 0 --quiet >"$LOGS/stress-ng.log" 2>&1 &
    BUSY_PIDS+=("$!")
  else
    how="$BUSY shell loops (stress-ng is not installed)"
    for _ in $(seq "$BUSY"); do
      # A subshell that only spins; it ends with the TERM sent at exit.
      bash -c 'while :; do :; done' &
      BUSY_PIDS+=("$!")
    done
  fi
else
  how="nothing"
fi

echo "test-under-load: $RUNS run(s) of the README's test command beside $how; logs in $LOGS"

# The 1-minute load average, sampled every 5 s while a run goes on.
sample_load() {
  while :; do
    cut -d' ' -f1 /proc/loadavg >>"$1"
    sleep 5
  done
}

rows=()
failed_runs=0
for run in $(seq "$RUNS"); do
  log="$LOGS/run-$run.log"
  samples="$LOGS/load-$run.txt"
  : >"$samples"
  sample_load "$samples" &
  SAMPLER_PID=$!
  start=$(date +%s)
  status=0
  (cd "$ROOT" && bash scripts/install-deps.sh && make test) >"$log" 2>&1 || status=$?
  end=$(date +%s)
  kill "$SAMPLER_PID" 2>/dev/null || true
  wait "$SAMPLER_PID" 2>/dev/null || true
  SAMPLER_PID=""
  cut -d' ' -f1 /proc/loadavg >>"$samples"

  secs=$((end - start))
  duration="$((secs / 60))m$(printf '%02d' $((secs % 60)))s"
  load="$(awk '{ s += $1; if ($1 > m) m = $1 } END { if (NR) printf "%.1f / %.1f", s / NR, m }' "$samples")"
  # ctest's closing list: "  12 - name (Failed)" under "The following tests FAILED:".
  names="$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]\+ - \([^ ]*\) .*/\1/p' |
           paste -sd' ' - || true)"
  count=$(wc -w <<<"$names")
  summary="$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)"
  if [ "$status" -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    # A failure before ctest's list (install, build): say where to look.
    [ -n "$names" ] || names="(no test list: see $log)"
  fi
  rows+=("$(printf '%-4s %-9s %-13s %-9s %s' "$run" "$duration" "$load" "$count" "${names:--}")")
  echo "run $run: exit $status, $duration, ${summary:-no ctest summary}"
done

echo
echo "load: the 1-minute load average over the run, mean / max of samples every 5 s"
printf '%-4s %-9s %-13s %-9s %s\n' "run" "duration" "load" "failures" "failed tests"
printf '%s\n' "${rows[@]}"
echo
echo "$((RUNS - failed_runs)) of $RUNS run(s) passed; logs in $LOGS"
[ "$failed_runs" -eq 0 ]
