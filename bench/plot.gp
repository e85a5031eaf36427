# Plots the results of bench/run.sh. Called with mode, data (the prefix of
# the data files), outfile, cores, date and limit set.
#   mode 'cores':  median wall time against corpus size for the word corpora,
#                  and beside it every command on the larger word corpus
#   mode 'bigmem': every command under the memory limit
if (strstrt(GPVAL_TERMINALS, "pngcairo") > 0) {
  set terminal pngcairo size 1400,600 font "sans,11"
} else {
  set terminal png size 1400,600
}
set output outfile

# Horizontal bars, one a line of the file: "label" seconds "text".
bars(file) = sprintf("plot '%s' using ($2/2):0:($2/2):(0.35):yticlabels(1) with boxxyerror fs solid 0.6 lc rgb '#4477aa' notitle, '' using 2:0:(' '.strcol(3)) with labels left notitle", file)
set_bars = "unset logscale; set grid x; unset grid; set grid xtics; set xlabel 'wall time, s'; unset ylabel; set yrange [:] reverse; set offsets 0, graph 0.15, 0.6, 0.6; set ytics nomirror; set format x '%g'; set xrange [0:*]"

if (mode eq "bigmem") {
  set title sprintf("Bigger than memory: lines of words under a %s memory cgroup, cached pages dropped (%s)", limit, date)
  set lmargin 36
  eval set_bars
  eval bars(data . ".bars")
} else {
  set multiplot layout 1,2
  set title sprintf("Lines of words: median wall time (%s cores, %s)", cores, date)
  set xlabel "lines"
  set ylabel "median wall time, s"
  set logscale xy
  set format x "10^{%L}"
  set grid
  set key top left
  # Fit the axes to the data, with a margin, instead of to whole decades.
  set autoscale fix
  set offsets graph 0.1, graph 0.1, graph 0.2, graph 0.2
  # A time of 0 (under the 10 ms resolution of time) has no place on a log axis.
  positive(v) = v > 0 ? v : NaN
  plot data.".lines" using 1:(positive($2)) with linespoints lw 2 pt 7 title "linetoss", \
       data.".lines" using 1:(positive($3)) with linespoints lw 2 pt 5 title "shuf", \
       data.".lines" using 1:(positive($4)) with linespoints lw 2 pt 9 title "cat"
  set title sprintf("Files and pipes, the larger word corpus (%s cores)", cores)
  unset autoscale
  set autoscale
  set lmargin 30
  eval set_bars
  eval bars(data . ".bars")
  unset multiplot
}
