#!/bin/sh
# Draws the benchmark's main figures as SVG plots from the table that
# bench/bench_pairs.py printed (scripts/bench.sh runs this on its own table):
#   bench-goals.svg    each paired ratio that has a goal: the median of its
#                      per-round ratios and their range, pinned and unpinned,
#                      beside the goal
#   bench-times.svg    the time per operation of each case (median over the
#                      rounds), pinned and unpinned, log scale
#   bench-throughput.svg  reads per second against the number of clients,
#                      kescfg and the concurrent reference, one line for each
#                      service delay (the first mode of the table)
#   bench/bench_plot.sh TABLE DIR
# Needs gnuplot (scripts/deps.sh installs it); without it, draws nothing.
set -eu
[ $# -eq 2 ] || { echo "usage: bench_plot.sh TABLE DIR" >&2; exit 2; }
table=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
kes_root=$(cd "$(dirname "$0")/.." && pwd)
. "$kes_root/scripts/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kes-bench-plot.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One line per goal ratio: row, label, then per mode median, lowest, highest
# (pinned, then unpinned), and the goal's limit.
awk '
  /^(pinned|unpinned) \(/ { mode = $1; next }
  /goal (<=|>=) [0-9.]+:/ && match($0, / [0-9.]+ \[[0-9.]+ - [0-9.]+\]/) {
    label = substr($0, 5, RSTART - 4); sub(/ +$/, "", label)
    split(substr($0, RSTART + 1, RLENGTH - 1), v, /[][ -]+/)
    g = $0; sub(/.*goal (<=|>=) /, "", g); sub(/:.*/, "", g)
    if (!(label in row)) { row[label] = ++n; name[n] = label; goal[n] = g }
    fig[mode, row[label]] = v[1] " " v[2] " " v[3]
  }
  END {
    for (i = 1; i <= n; i++) {
      p = ((("pinned", i) in fig) ? fig["pinned", i] : "NaN NaN NaN")
      u = ((("unpinned", i) in fig) ? fig["unpinned", i] : "NaN NaN NaN")
      gsub(/"/, "", name[i])
      printf "%d \"%s\" %s %s %s\n", i, name[i], p, u, goal[i]
    }
  }' "$table" >"$work/goals.txt"

# One line per case with a time: row, label, pinned and unpinned median in us.
awk '
  /^(pinned|unpinned) \(/ { mode = $1; next }
  / (us|ms)$/ && NF >= 3 {
    unit = $NF; value = $(NF - 1) * (unit == "ms" ? 1000 : 1)
    label = $0; sub(/^ +/, "", label); sub(/ +[0-9.]+ (us|ms)$/, "", label)
    if (!(label in row)) { row[label] = ++n; name[n] = label }
    fig[mode, row[label]] = value
  }
  END {
    for (i = 1; i <= n; i++) {
      gsub(/"/, "", name[i])
      printf "%d \"%s\" %s %s\n", i, name[i], \
        ((("pinned", i) in fig) ? fig["pinned", i] : "NaN"), \
        ((("unpinned", i) in fig) ? fig["unpinned", i] : "NaN")
    }
  }' "$table" >"$work/times.txt"

[ -s "$work/goals.txt" ] || { echo "bench_plot: no goal ratios in $table" >&2; exit 1; }
rows=$(wc -l <"$work/goals.txt")
kes_plot "$dir/bench-goals.svg" <<GNUPLOT
set title "Paired ratios with a goal: median and range of the per-round ratios"
set yrange [$rows + 0.6:0.4]
set ytics scale 0 font ",10"
set logscale x
set xrange [0.1:10]
set xlabel "ratio (log scale)"
set grid x
set key outside bottom center horizontal
set lmargin 52
plot "$work/goals.txt" using 3:(\$1 - 0.15):4:5:ytic(2) with xerrorbars pt 7 title "pinned", \
     "" using 6:(\$1 + 0.15):7:8 with xerrorbars pt 5 title "unpinned", \
     "" using 9:1 with points pt 2 ps 2 lc rgb "black" title "goal"
GNUPLOT
cases=$(wc -l <"$work/times.txt")
kes_plot "$dir/bench-times.svg" <<GNUPLOT
set title "Time per operation, median over the rounds (us, log scale)"
set yrange [$cases + 0.6:0.4]
set ytics scale 0 font ",10"
set logscale x
set xrange [1:*]
set xlabel "us"
set grid x
set key outside bottom center horizontal
set lmargin 52
set style fill solid 0.8
plot "$work/times.txt" using (\$3 > 0 ? \$3 : 1/0):(\$1 - 0.15):(1):(\$3):(\$1 - 0.3):(\$1):ytic(2) with boxxyerror title "pinned", \
     "" using (\$4 > 0 ? \$4 : 1/0):(\$1 + 0.15):(1):(\$4):(\$1):(\$1 + 0.3) with boxxyerror title "unpinned"
GNUPLOT
# One block per server and delay: clients and reads per second.
awk '
  /^(pinned|unpinned) \(/ { if (mode == "") mode = $1; cur = $1; next }
  cur == mode && /ms service, [0-9]+ clients +[0-9]+ reads\/s$/ {
    server = ($1 == "kescfg,") ? "kescfg" : "concurrent reference"
    line = $0; sub(/^.*, /, "", line)
    d = $0; sub(/ ms service.*/, "", d); sub(/.*, /, "", d)
    c = $0; sub(/ clients.*/, "", c); sub(/.*service, /, "", c)
    key = server ", " d " ms service"
    if (!(key in seen)) { seen[key] = ++n; name[n] = key }
    pts[seen[key]] = pts[seen[key]] c " " $(NF - 1) "\n"
  }
  END { for (i = 1; i <= n; i++) printf "# %s\n%s\n\n", name[i], pts[i] }' "$table" >"$work/thr.txt"
grep '^# ' "$work/thr.txt" | sed 's/^# //' >"$work/thr-names.txt"
drawn="$dir/bench-goals.svg $dir/bench-times.svg"
if [ -s "$work/thr-names.txt" ]; then
  blocks=$(wc -l <"$work/thr-names.txt")
  titles=$(awk '{ printf "%s\"%s\"", (NR > 1 ? " " : ""), $0 }' "$work/thr-names.txt")
  kes_plot "$dir/bench-throughput.svg" <<GNUPLOT
set title "Reads per second against clients and service delay"
set logscale xy
set xlabel "clients"
set ylabel "reads/s (log scale)"
set grid
set key outside right
titles = '$titles'
plot for [i = 0:$blocks - 1] "$work/thr.txt" index i using 1:2 with linespoints lw 2 title word(titles, i + 1)
GNUPLOT
  drawn="$drawn $dir/bench-throughput.svg"
fi
echo "plots: $drawn"
