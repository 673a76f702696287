# The ratios per kernel, from report.py's chart data (kernel, kernel/touch,
# kernel/peer, kernel/bound per line). gnuplot -e "data='ratios.dat'; output='out.png'"
set terminal pngcairo noenhanced size 1400,620 font "DejaVu Sans,10"
set output output
set title "kernelpack: time per call relative to the touch bound, to the Eigen peer and to the bound of the defined order (lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 2
set yrange [0.0625:16]
set ytics ("1/16" 0.0625, "1/8" 0.125, "1/4" 0.25, "1/2" 0.5, "1" 1, "2" 2, "4" 4, "8" 8, "16" 16)
set grid ytics
set xtics rotate by -50 scale 0 font ",9"
set ylabel "ratio (log scale)"
set key top left
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "black"
plot data using 2:xtic(1) title "kernel / touch" lc rgb "#3b6fb6", \
     ''   using 3 title "kernel / peer" lc rgb "#e08a2c", \
     ''   using 4 title "kernel / bound" lc rgb "#4a9a4a"
