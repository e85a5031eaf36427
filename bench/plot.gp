# Plots median wall time against corpus size for the word corpora.
# Called by bench/run.sh with datafile, outfile, cores and date set.
if (strstrt(GPVAL_TERMINALS, "pngcairo") > 0) {
  set terminal pngcairo size 900,600 font "sans,11"
} else {
  set terminal png size 900,600
}
set output outfile
set title sprintf("Shuffling lines of words: median wall time (%s cores, %s)", cores, date)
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
plot datafile using 1:(positive($2)) with linespoints lw 2 pt 7 title "linetoss", \
     datafile using 1:(positive($3)) with linespoints lw 2 pt 5 title "shuf", \
     datafile using 1:(positive($4)) with linespoints lw 2 pt 9 title "cat"
