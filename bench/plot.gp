# Plots W1: delivered MiB/s (every client's copy counted) against the number
# of clients, one line per contender, the bars spanning the smallest and
# largest repetition. Called by bench/run:
#   gnuplot -e "datafile='...'; outfile='...'" bench/plot.gp
set terminal pngcairo size 960,620 font "sans,11"
set output outfile
set title "W1 bulk fan-out: delivered MiB/s against clients (median, min-max)"
set xlabel "clients (N)"
set ylabel "delivered MiB/s"
set logscale x
set logscale y
set xtics ("1" 1, "10" 10, "100" 100)
set xrange [0.7:140]
set key top left
set grid
set datafile missing "n/a"
# Columns: N, then median, min and max for the daemon, the floor, socat,
# the 64 KiB floor and ncat.
plot datafile using 1:2:3:4 with yerrorlines lw 2 pt 7 title "daemon", \
     datafile using 1:5:6:7 with yerrorlines lw 2 pt 5 title "floor (1 KiB reads)", \
     datafile using 1:8:9:10 with yerrorlines lw 2 pt 9 title "socat (fork)", \
     datafile using 1:11:12:13 with yerrorlines lw 2 pt 4 title "floor (64 KiB reads)", \
     datafile using 1:14:15:16 with yerrorlines lw 2 pt 11 title "ncat -lk"
