# Shared by the benchmark scripts (sourced): best_of RUNS CMD... prints the
# best wall time of RUNS runs of CMD (its output discarded), in nanoseconds.
best_of() {
  runs=$1
  shift
  b=0
  i=0
  while [ "$i" -lt "$runs" ]; do
    t0=$(date +%s%N)
    "$@" > /dev/null
    t1=$(date +%s%N)
    d=$((t1 - t0))
    if [ "$b" -eq 0 ] || [ "$d" -lt "$b" ]; then b=$d; fi
    i=$((i + 1))
  done
  echo "$b"
}
