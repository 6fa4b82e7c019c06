"""bpnet-sweep, the program: many bpnet runs over seeds and settings, and
their summary.

A sweep file names the patterns, the layer sizes and lists or ranges of
settings; `plan` makes one folder per point of their grid, each with its
initial weights (from bpnet-init) and its run file; `run` trains the points
on the cores of this machine, `slurm` writes (and submits) a Slurm job
array that does the same on a cluster, and `summary` gathers the points'
error logs and results into summary.csv, summary.md and curves.svg.

Every engine runs a point with the same step (`bpnet-sweep point DIR N`), so
a point's files are the same whichever engine ran it; many small points
share one bpnet process (a run file of their records in the sweep's
folder), with exactly the files a lone run gives each. Standard library only.

Its parts, each using only those above it:
  common     messages, refusals and failures; whole files; bpnet's numbers
  inputs     a point's record of its inputs (sizes and SHA-256 sums)
  sweepfile  the sweep file: keys, lists and ranges, bounds, pattern files
  processes  the programs it runs, the CPUs, stopping on a signal
  points     run files, the manifest points.csv, the per-point step and lock
  plan       the plan command: point folders and the manifest
  run        the run and point commands: packed bpnet processes, progress
  slurm      the slurm command: job array scripts, submission, the wait
  summary    the summary command: figures per point and per combination
  cli        the command line and its exit statuses (entry)
"""
