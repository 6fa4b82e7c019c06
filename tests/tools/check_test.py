#!/usr/bin/env python3
"""bpnet-check against a table of run files: each trap with its exact
report and status, and clean run files (the examples among them) that must
give nothing. Where a report quotes what bpnet will say, bpnet is run on the
same files and must say it.

    check_test.py BPNET_CHECK BPNET EXAMPLES_DIR
"""
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading

check, bpnet = (os.path.abspath(p) for p in sys.argv[1:3])
examples = os.path.abspath(sys.argv[3])
failures = []

XOR_PAT = "0 0 0 1\n0 1 1 2\n1 0 1 3\n1 1 0 4\n"
W221 = "0.5 -0.4 0.3 0.45 0.6 -0.2 0.7 -0.6 0.1 "      # 2-2-1: 9 weights
W231 = "0.5 -0.4 0.3 0.45 0.6 -0.2 0.1 0.2 0.3 0.7 -0.6 0.1 0.2 "  # 2-3-1: 13 weights
BASE = {"xor.pat": XOR_PAT, "w0.txt": W221}
LONG = "n" * 300  # a name longer than a file system takes (255 bytes)


class Link(str):
    """A file of a case that is a symbolic link to this name."""


def record(res="r1", err="e1", pat="xor.pat", w="w0.txt", wout="w1", counts="4 10 2 2 1",
           rates="0.5 0.9"):
    return "%s %s %s %s %s %s %s\n" % (res, err, pat, w, wout, counts, rates)


def run_file(*records):
    return "%d\n%s" % (len(records), "".join(records))


# (name, files besides BASE, run file text, arguments before it (the whole
# command line where they name t.run), expected reports (R: is the run
# file's name), status). Where a report quotes bpnet, bpnet must print that
# quote on the same files; the run file is "t.run".
CASES = [
    # Counts: the 16-bit value, and what it does to the run.
    ("iterations that wrap to a test", {}, run_file(record(counts="4 100000 2 2 1")), [],
     ["R:2: run 1: 100000 iterations is read as -31072 (bpnet keeps the low 16 bits of a count: "
      "-32768 to 32767): this run is a test that runs no iteration: its results are all 0.000000 "
      "and its final weights are its initial ones"], 1),
    ("iterations that wrap to fewer", {}, run_file(record(counts="4 200000 2 2 1")), [],
     ["R:2: run 1: 200000 iterations is read as 3392 (bpnet keeps the low 16 bits of a count: "
      "-32768 to 32767): this run trains for at most 3392 iterations"], 1),
    ("no iterations", {}, run_file(record(counts="4 0 2 2 1")), [],
     ["R:2: run 1: 0 iterations: this run is a test that runs no iteration: its results are all "
      "0.000000 and its final weights are its initial ones"], 1),
    ("a layer of no units", {}, run_file(record(counts="4 10 2 0 1")), [],
     ["R:2: run 1: 0 hidden units: bpnet stops at this run with \"Sorry! Not enough memory for "
      "nodes\" (a count must be at least 1)"], 1),
    ("a layer that wraps", {}, run_file(record(counts="4 10 2 65539 1")), [],
     ["R:2: run 1: 65539 hidden units is read as 3 (bpnet keeps the low 16 bits of a count: "
      "-32768 to 32767)",
      "R:2: run 1: w0.txt holds 9 numbers, but the 2-3-1 network has 13 weights: the last 4 start "
      "at 0, without a word from bpnet (are the layer sizes right?)"], 1),
    ("an input layer one too large", {}, run_file(record(counts="4 10 32767 2 1")), [],
     ["R:2: run 1: 32767 input units is one too many (at most 32766: the weight rows of one more "
      "wrap): bpnet stops at this run with \"Sorry! Not enough memory for nodes\""], 1),
    ("the run count wraps", {}, "65537\n" + record(), [],
     ["R:1: the run count 65537 is read as 1 (bpnet keeps the low 16 bits of a count: -32768 to "
      "32767)"], 1),
    ("no runs", {}, "0\n" + record(), [], ["R:1: the run count is 0: bpnet makes no run"], 1),
    ("a count that stops inside its word", {}, "1\nr1 e1 xor.pat w0.txt w1 4 10 2 2 1.5 0.9\n", [],
     ["R:2: run 1: the number of output units is read as 1 from a word that goes on with \".\": "
      "bpnet starts the learning rate at the \".\""], 1),

    # One pattern file that many runs read (a sweep's shared patterns): what
    # it gives each run, by the run's count, even where it is read once.
    ("targets out of reach, read by runs of other counts",
     {"xor.pat": "0 0 0 1\n0 1 2 2\n1 0 1 3\n1 1 0 4\n"},
     run_file(record(), record("r2", "e2", wout="w2", counts="6 10 2 2 1"),
              record("r3", "e3", wout="w3")), [],
     ["R:%d: run %d: xor.pat line 2: target 1 of pattern 2 is 2, outside 0..1, where the "
      "network's outputs (logistic units, between 0 and 1) never reach: the error can't fall "
      "below 0.25, so this run can't stop at the error threshold 0.04 and trains all its "
      "iterations" % (n, n - 1) for n in (2, 3)] +
     ["R:3: run 2: xor.pat holds 4 patterns of 4 numbers (2 inputs, 1 target and an "
      "identifier), but the run asks for 6: bpnet says \"bpnet:  4 out of 6 patterns read\" "
      "and trains on 4",
      "R:4: run 3: xor.pat line 2: target 1 of pattern 2 is 2, outside 0..1, where the "
      "network's outputs (logistic units, between 0 and 1) never reach: the error can't fall "
      "below 0.25, so this run can't stop at the error threshold 0.04 and trains all its "
      "iterations"], 1),

    ("no learning, runaway momentum", {}, run_file(record(rates="0 1")), [],
     ["R:2: run 1: the learning rate is 0: the training changes no weight",
      "R:2: run 1: the momentum is 1, 1 or more: each weight change carries on all of the one "
      "before and more, so the changes grow without end"], 1),

    ("an infinite learning rate", {}, run_file(record(rates="+INF 0.9")), [],
     ["R:2: run 1: the learning rate is infinite: bpnet stops at this run with \"bpnet: "
      "arithmetic overflow in iteration 0\""], 1),
    ("a pattern file with no end to its first word", {}, run_file(record(pat="/dev/zero")), [],
     ["R:2: run 1: /dev/zero line 1: \"" + "\\x00" * 24 + "...\" is no number, and bpnet reads "
      "no further: 0 patterns are read, but the run asks for 4: bpnet stops at this run with "
      "\"bpnet: no patterns in file /dev/zero\""], 1),

    # The record.
    ("a record cut short", {}, "2\n" + record() + "r2 e2 xor.pat w1 w2 4 1 2\n", [],
     ["R:3: run 2: the record has 8 of its 12 fields: the run file ends (its run count says 2 "
      "runs); bpnet makes run 1, then stops with \"bpnet: run record 2 in t.run is incomplete\""],
     1),
    ("a field that can't be read", {}, "1\nr1 e1 xor.pat w0.txt w1 4 ten 2 2 1 0.5 0.9\n", [],
     ["R:2: run 1: the record has 6 of its 12 fields: \"ten\" can't be read as the number of "
      "iterations; bpnet stops with \"bpnet: run record 1 in t.run is incomplete\""], 1),
    ("a record the run count leaves out", {}, "1\n" + record() + record("r2", "e2", wout="w2"), [],
     ["R:3: more follows the last record (\"r2\"), but the run count says 1 run: bpnet makes 1 and "
      "reads no further"], 1),

    # Weights files.
    ("too few weights", {"w0.txt": W221}, run_file(record(counts="4 10 2 3 1")), [],
     ["R:2: run 1: w0.txt holds 9 numbers, but the 2-3-1 network has 13 weights: the last 4 start "
      "at 0, without a word from bpnet (are the layer sizes right?)"], 1),
    ("too many weights", {"w0.txt": W231}, run_file(record()), [],
     ["R:2: run 1: w0.txt holds 13 numbers, but the 2-2-1 network has 9 weights: bpnet uses the "
      "first 9 and ignores the other 4 (are the layer sizes right?)"], 1),
    ("a word among the weights", {"w0.txt": "0.5 -0.4 0.3\n0.45 O.6 -0.2 0.7 -0.6 0.1"},
     run_file(record()), [],
     ["R:2: run 1: w0.txt line 2: \"O.6\" is no number, and bpnet reads no further: 4 of the 9 "
      "weights are read, the other 5 start at 0"], 1),
    ("a lone sign among the weights", {"w0.txt": "0.5 - 0.4 0.3 0.45 0.6 -0.2 0.7 -0.6 0.1"},
     run_file(record()), [],
     ["R:2: run 1: w0.txt line 1: a \"-\" with no digits is no number: bpnet leaves weight 2 at 0, "
      "and each number after it lands one weight further on"], 1),
    ("an infinite weight", {"w0.txt": "0.5 -0.4 0.3 0.45 +INF -0.2 0.7 -0.6 0.1"},
     run_file(record()), [],
     ["R:2: run 1: w0.txt line 1: weight 5 is infinite: bpnet stops at this run with \"bpnet: "
      "arithmetic overflow in iteration 0\""], 1),
    ("no weights file", {}, run_file(record(w="none.txt")), [],
     ["R:2: run 1: the weights file none.txt doesn't exist: bpnet stops at this run with \"bpnet: "
      "can't open file none.txt\" (bpnet-init 2 2 1 -o none.txt makes one)"], 1),
    ("weights an earlier run writes for another network", {},
     run_file(record(), record("r2", "e2", w="w1", wout="w2", counts="4 10 2 3 1")), [],
     ["R:3: run 2: w1 is written by run 1 for a 2-2-1 network (9 numbers), but this run's 2-3-1 "
      "network has 13 weights: the last 4 start at 0 (are the layer sizes right?)"], 1),
    ("weights an earlier run writes as results", {},
     run_file(record(), record("r2", "e2", w="r1", wout="w2")), [],
     ["R:3: run 2: r1 is written by run 1 as its results file, not as weights: bpnet reads its "
      "numbers as this run's weights all the same"], 1),
    ("a weights file whose name is too long", {}, run_file(record(w=LONG)), [],
     ["R:2: run 1: the weights file %s can't be read (File name too long): bpnet stops at this "
      "run with \"bpnet: can't open file %s\"" % (LONG, LONG)], 1),
    ("a later run reads a file no run writes", {},
     run_file(record(), record("r2", "e2", w="w9", wout="w2", counts="4 1 2 2 1")), [],
     ["R:3: run 2: the weights file w9 doesn't exist, and no earlier run writes it: bpnet stops at "
      "this run with \"bpnet: can't open file w9\" (bpnet-init 2 2 1 -o w9 makes one)"], 1),

    # Pattern files.
    ("fewer patterns than asked for", {}, run_file(record(counts="6 10 2 2 1")), [],
     ["R:2: run 1: xor.pat holds 4 patterns of 4 numbers (2 inputs, 1 target and an identifier), "
      "but the run asks for 6: bpnet says \"bpnet:  4 out of 6 patterns read\" and trains on 4"],
     1),
    ("a word among the patterns", {"xor.pat": "0 0 0 1\n0 1 1 2\n1 O 1 3\n1 1 0 4\n"},
     run_file(record()), [],
     ["R:2: run 1: xor.pat line 3: \"O\" is no number, and bpnet reads no further: 2 patterns are "
      "read, but the run asks for 4: bpnet says \"bpnet:  2 out of 4 patterns read\" and trains "
      "on 2"], 1),
    ("a header line", {"xor.pat": "x1 x2 y id\n" + XOR_PAT}, run_file(record()), [],
     ["R:2: run 1: xor.pat line 1: \"x1\" is no number, and bpnet reads no further: 0 patterns are "
      "read, but the run asks for 4: bpnet stops at this run with \"bpnet: no patterns in file "
      "xor.pat\""], 1),
    ("commas", {"xor.pat": XOR_PAT.replace(" ", ",")}, run_file(record(counts="4 10 2 2 1")), [],
     ["R:2: run 1: xor.pat line 1: \",0,0,1\" is no number (numbers are separated by blanks or "
      "line ends, and a decimal point is a \".\"), and bpnet reads no further: 0 patterns are "
      "read, but the run asks for 4: bpnet stops at this run with \"bpnet: no patterns in file "
      "xor.pat\""], 1),
    ("patterns of another network", {"xor.pat": "0 0 0 0 1\n0 1 0 1 2\n1 0 0 1 3\n"},
     run_file(record(counts="3 10 2 2 1")), [],
     ["R:2: run 1: xor.pat holds 15 numbers, not a whole number of patterns of 4 numbers (2 "
      "inputs, 1 target and an identifier): bpnet reads 4 at a time all the same, so the patterns "
      "after the first may be read out of step (are the layer sizes right?)"], 1),
    ("targets outside 0..1", {"xor.pat": "0 0 -1 1\n0 1 1 2\n1 0 1 3\n1 1 -1 4\n"},
     run_file(record()), [],
     ["R:2: run 1: xor.pat line 1: target 1 of pattern 1 is -1, outside 0..1 (2 targets in all), "
      "where the network's outputs (logistic units, between 0 and 1) never reach: the error can't "
      "fall below 0.5, so this run can't stop at the error threshold 0.04 and trains all its "
      "iterations"], 1),
    # An earlier run's output read as patterns, taken as that run leaves it:
    # 4 results lines of 3 numbers, 9 weights, a log of unknown length.
    ("an earlier run's results read as patterns, in place of the file there",
     {"test.pat": XOR_PAT}, run_file(record(res="test.pat"), record("r2", "e2", pat="test.pat",
                                                                    w="w1", wout="w2")), [],
     ["R:3: run 2: the pattern file test.pat is run 1's results file (line 2): run 1 replaces the "
      "file there now before this run reads it, and bpnet reads run 1's results file as this "
      "run's patterns all the same; it holds 12 numbers, 3 patterns where the run asks for 4: "
      "bpnet says \"bpnet:  3 out of 4 patterns read\" and trains on 3"], 1),
    ("an earlier run's weights read as patterns", {},
     run_file(record(), record("r2", "e2", pat="w1", w="w1", wout="w2")), [],
     ["R:3: run 2: the pattern file w1 is run 1's final weights file (line 2): bpnet reads run 1's "
      "final weights file as this run's patterns all the same; it holds 9 numbers, not a whole "
      "number of patterns of 4 numbers (2 inputs, 1 target and an identifier), 2 patterns where "
      "the run asks for 4: bpnet says \"bpnet:  2 out of 4 patterns read\" and trains on 2"], 1),
    ("an earlier run's log read as patterns", {},
     run_file(record(), record("r2", "e2", pat="e1", w="w1", wout="w2")), [],
     ["R:3: run 2: the pattern file e1 is run 1's error log (line 2): bpnet reads run 1's error "
      "log as this run's patterns all the same"], 1),
    ("a later run's results over the patterns an earlier run read", {"test.pat": XOR_PAT},
     run_file(record(), record("xor.pat", "e2", pat="test.pat", w="w1", wout="w2")), [],
     ["R:3: run 2: the results file xor.pat is also run 1's pattern file (line 2): it replaces the "
      "patterns there once run 1 has read them, so they are lost, and running the run file again "
      "gives run 1 this results file as its patterns"], 1),
    ("an infinite input", {"xor.pat": "0 0 0 1\n0 -INF 1 2\n1 0 1 3\n1 1 0 4\n"},
     run_file(record()), [],
     ["R:2: run 1: xor.pat line 2: input 2 of pattern 2 is infinite: bpnet stops at this run with "
      "\"bpnet: arithmetic overflow in iteration 0\""], 1),

    # Outputs.
    ("an error log that is the pattern file", {}, run_file(record(err="xor.pat")), [],
     ["R:2: run 1: the error log xor.pat is also this run's pattern file: bpnet stops at this "
      "run, before it writes anything, with \"bpnet: can't write file xor.pat\""], 1),
    ("results that are the weights file", {}, run_file(record(res="./w0.txt")), [],
     ["R:2: run 1: the results file ./w0.txt is also this run's weights file: bpnet stops at "
      "this run, before it writes anything, with \"bpnet: can't write file ./w0.txt\""], 1),
    ("an output that is the run file", {}, run_file(record(err="t.run")), [],
     ["R:2: run 1: the error log t.run is the run file itself: bpnet stops at this run, before "
      "it writes anything, with \"bpnet: can't write file t.run\""], 1),
    ("weights of an interrupted run that would replace the patterns",
     {"w1.interrupted": XOR_PAT}, run_file(record(pat="w1.interrupted")), [],
     ["R:2: run 1: the weights of an interrupted run, w1.interrupted, would replace this run's "
      "pattern file: bpnet stops at this run, before it writes anything, with \"bpnet: can't "
      "write file w1.interrupted\""], 1),
    ("results and log one file", {}, run_file(record(res="out", err="out")), [],
     ["R:2: run 1: the results file out is also this run's error log: the results file replaces "
      "it"], 1),
    ("two runs writing one log", {}, run_file(record(), record("r2", "e1", w="w1", wout="w2")), [],
     ["R:3: run 2: the error log e1 is also written by run 1 (its error log, line 2), and no run reads it "
      "in between: run 1's is lost"], 1),
    ("an error log in a folder that isn't there", {}, run_file(record(err="logs/e1")), [],
     ["R:2: run 1: the error log logs/e1 is in the folder logs, which doesn't exist: bpnet stops at "
      "this run, before training, with \"bpnet: can't open file logs/e1\""], 1),
    ("results in a folder that isn't there", {}, run_file(record(res="out/r1")), [],
     ["R:2: run 1: the results file out/r1 is in the folder out, which doesn't exist: bpnet says "
      "\"bpnet: can't write file out/r1\" after the training and writes the results to the console "
      "instead"], 1),
    ("final weights in a folder that isn't there", {}, run_file(record(wout="out/w1")), [],
     ["R:2: run 1: the final weights file out/w1 is in the folder out, which doesn't exist: bpnet "
      "trains, then can't save the weights (\"bpnet: can't write file out/w1\"), puts them in a "
      "rescue file and stops"], 1),
    ("an output that is a folder", {"out/keep": ""}, run_file(record(res="out")), [],
     ["R:2: run 1: the results file out is a folder: bpnet says \"bpnet: can't write file out\" "
      "after the training and writes the results to the console instead"], 1),
    ("an output whose name is too long", {}, run_file(record(res=LONG)), [],
     ["R:2: run 1: the results file %s can't be written (File name too long): bpnet says \"bpnet: "
      "can't write file %s\" after the training and writes the results to the console instead"
      % (LONG, LONG)], 1),

    # Outputs over the weights a run starts from, as they are before the run
    # file runs: notes, with status 0 (a training that goes on may be meant).
    ("weights read and written in place", {}, run_file(record(wout="w0.txt")), [],
     ["R:2: run 1: note: the final weights file w0.txt is also this run's weights file: the "
      "trained weights replace the weights there, so running the run file again starts this run "
      "from them"], 0),
    ("a later run's weights over an earlier run's", {},
     run_file(record(), record("r2", "e2", w="w1", wout="w0.txt")), [],
     ["R:3: run 2: note: the final weights file w0.txt is also run 1's weights file (line 2): the "
      "trained weights replace the weights there, so running the run file again starts run 1 from "
      "them"], 0),
    ("a later run's results over an earlier run's weights", {},
     run_file(record(), record("w0.txt", "e2", w="w1", wout="w2")), [],
     ["R:3: run 2: note: the results file w0.txt is also run 1's weights file (line 2): it "
      "replaces the weights there, so running the run file again gives run 1 this results file "
      "as its weights"], 0),

    # The command line, as bpnet reads it.
    ("an option with a blank", {}, run_file(record()), ["-e", "10"],
     ["command line: bpnet reads no number in \"-e\" and keeps the report interval 100, and takes "
      "\"10\" for the run file name (write -e10, with no blank)",
      "command line: bpnet reads nothing after the run file name \"10\": \"t.run\" is ignored"], 2),
    ("options after the run file name", {}, run_file(record(counts="4 100000 2 2 1")),
     ["t.run", "-e10", "--wide-counts"],
     ["command line: bpnet reads nothing after the run file name \"t.run\": \"-e10\" is ignored (an "
      "option goes before the run file name: bpnet -e10 t.run)",
      "command line: bpnet reads nothing after the run file name \"t.run\": \"--wide-counts\" is "
      "ignored (an option goes before the run file name: bpnet --wide-counts t.run)",
      "R:2: run 1: 100000 iterations is read as -31072 (bpnet keeps the low 16 bits of a count: "
      "-32768 to 32767): this run is a test that runs no iteration: its results are all 0.000000 "
      "and its final weights are its initial ones"], 1),
    ("an option bpnet doesn't know", {}, run_file(record()), ["-E10"],
     ["command line: bpnet ignores \"-E10\": its options are -en and -df, the number right after "
      "the letter"], 1),
    ("an option with more after its number", {}, run_file(record()), ["-d0,01"],
     ["command line: bpnet reads \"-d0,01\" as \"-d0\" and ignores \",01\" (a decimal point "
      "is a \".\")"], 1),
    ("a report interval of 0", {}, run_file(record()), ["-e65536"],
     ["command line: \"-e65536\" is read as -e0: bpnet keeps the low 16 bits of a count (-32768 "
      "to 32767)",
      "command line: a report interval of 0 is refused: bpnet stops at once with \"bpnet: report "
      "interval must not be 0\""], 1),
    ("a threshold the targets forbid", {"xor.pat": "0 0 0 1\n0 1 1.5 2\n1 0 1 3\n1 1 0 4\n"},
     run_file(record()), ["-d0.1"],
     ["R:2: run 1: xor.pat line 2: target 1 of pattern 2 is 1.5, outside 0..1, where the "
      "network's outputs (logistic units, between 0 and 1) never reach: the error can't fall "
      "below 0.0625"], 1),

    # bpnet's double-dash extensions: wide counts don't wrap, a refused value is bpnet's message.
    ("wide counts and the other extensions", {}, run_file(record(counts="4 100000 2 2 1")),
     ["--wide-counts", "-e65536", "--update=pattern", "--order=shuffle:3", "--stop-margin=0.4",
      "--check=1", "--lanes"], [], 0),
    ("wide counts of more weights than 32 bits count", {},
     run_file(record(counts="4 10 1000000 1000000 1"),
              record("r2", "e2", w="w1", wout="w2")), ["--wide-counts"],
     ["R:2: run 1: a 1000000-1000000-1 network with 4 patterns needs about 8000.1 GB, more than "
      "this machine lets bpnet have: bpnet stops at this run with \"Sorry! Not enough memory for "
      "nodes\"",
      "R:3: run 2: w1 is written by run 1 for a 1000000-1000000-1 network (1000002000001 "
      "numbers), but this run's 2-2-1 network has 9 weights: bpnet uses the first 9 and ignores "
      "the other 1000001999992 (are the layer sizes right?)"], 1),
    ("an extension's value bpnet refuses", {}, run_file(record()), ["--check=0"],
     ["command line: bpnet stops at once with \"bpnet: --check must be a whole number from 1 to "
      "2147483647, not \"0\"\""], 1),
    ("a value given to --lanes", {}, run_file(record()), ["--lanes=1"],
     ["command line: bpnet stops at once with \"bpnet: --lanes takes no value\""], 1),
    ("a shuffle without per-pattern updates", {}, run_file(record()), ["--order=shuffle:1"],
     ["command line: bpnet stops at once with \"bpnet: --order=shuffle needs --update=pattern\""], 1),

    # Run files that can't be read.
    ("no run file", {}, None, [], [], 2),
    ("no run count", {}, "runs: 1\n" + record(), [], [], 2),
]

# The whole last line, where it says more than the count.
SUMMARY = {"weights read and written in place": "t.run: 1 run, nothing found (1 note)",
           "options after the run file name": "t.run: 3 findings"}
# The one line on standard error of a run file that can't be read.
STDERR = {"no run file": "bpnet-check: can't open file t.run (No such file or directory)\n",
          "no run count": "bpnet-check: can't read run count in t.run\n"}

# Run files that must give nothing (beside the examples).
CLEAN = [
    ("train then test", run_file(record(), record("r2", "e2", w="w1", wout="w2", counts="4 1 2 2 1"))),
    ("one record over several lines, two on one line",
     "3\nr1 e1 xor.pat\n w0.txt w1\n4 10\n2 2 1\n0.5 0.9\n" +
     record("r2", "e2", w="w1", wout="w2").rstrip("\n") + " " + record("r3", "e3", w="w2", wout="w3")),
    ("DOS line ends and a Ctrl-Z", (run_file(record()) + "\x1a junk").replace("\n", "\r\n")),
    ("a file written, read, and written again",
     run_file(record(), record("r2", "e2", w="w1", wout="w2"), record("r3", "e3", w="w2", wout="w1"))),
    ("the same file spelled two ways", run_file(record(wout="./w1"), record("r2", "e2", w="w1", wout="w2"))),
    # (an earlier run's output, not there yet: the same by its folder, through links)
    ("the same file through a link to its folder",
     run_file(record(wout="here/w1"), record("r2", "e2", w="w1", wout="w2"))),
    ("the same file through a link and back out of it",
     run_file(record(wout="up/../w1"), record("r2", "e2", w="sub/../w1", wout="w2"))),
    ("the same file through a link to it",
     run_file(record(wout="w1"), record("r2", "e2", w="to-w1", wout="w2"))),
    ("fewer patterns than the file holds", run_file(record(counts="3 10 2 2 1"))),
    ("logs and results thrown away", run_file(record(res="/dev/null", err="/dev/null"),
                                              record("/dev/null", "/dev/null", w="w1", wout="w2"))),
    ("targets at the bounds, in other spellings", run_file(record())),
]
CLEAN_FILES = {"targets at the bounds, in other spellings":
               {"xor.pat": "0 0 0.0 1\n0 1 1e0 2\n1 0 +1. 3\n1 1 -0 4\n"},
               "the same file through a link to its folder": {"here": Link(".")},
               "the same file through a link and back out of it":
               {"sub/x": "", "up": Link("sub")},
               "the same file through a link to it": {"to-w1": Link("w1")}}


def run(program, args, cwd, address_space=None):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    p = subprocess.run([os.path.basename(program)] + args, executable=program, cwd=cwd,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=limit if address_space else None)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def fill(folder, files, runfile):
    for name, text in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(text, Link):
            os.symlink(text, path)
            continue
        with open(path, "w", newline="") as f:
            f.write(text)
    if runfile is not None:
        with open(os.path.join(folder, "t.run"), "w", newline="") as f:
            f.write(runfile)


with tempfile.TemporaryDirectory() as work:
    for number, (name, files, runfile, args, expected, status) in enumerate(CASES):
        folder = os.path.join(work, "case%02d" % number)
        os.mkdir(folder)
        fill(folder, dict(BASE, **files), runfile)
        if "t.run" not in args:
            args = args + ["t.run"]
        got_status, out, err = run(check, args, folder)
        reports = [line for line in out.splitlines() if not line.startswith("t.run: ")]
        want = [line.replace("R:", "t.run:", 1) for line in expected]
        if (got_status, reports) != (status, want):
            failures.append("%s: got status %d and\n  %s\nexpected status %d and\n  %s%s" % (
                name, got_status, "\n  ".join(reports), status, "\n  ".join(want),
                "\n  stderr: " + err if err else ""))
        if name in SUMMARY and out.splitlines()[-1:] != [SUMMARY[name]]:
            failures.append("%s: the last line is not %r: %r" % (name, SUMMARY[name], out))
        if status == 2:
            if len(err.splitlines()) != 1 or not err.startswith("bpnet-check: "):
                failures.append("%s: status 2 without one line on stderr: %r" % (name, err))
            if name in STDERR and err != STDERR[name]:
                failures.append("%s: stderr %r, expected %r" % (name, err, STDERR[name]))
            continue
        # Every message quoted as bpnet's must be what bpnet says on these files.
        quoted = [q for line in want for q in re.findall(r'"((?:bpnet: |Sorry!)[^"]*)"', line)]
        if quoted:
            _, _, said = run(bpnet, args, folder)
            for q in quoted:
                if q not in said:
                    failures.append("%s: bpnet does not say %r; it says:\n%s" % (name, q, said))

    # A network larger than the memory the programs may have (1 GB of address
    # space here): bpnet stops before it reads a file, so nothing else is told.
    if not os.environ.get("BPNET_NO_ADDRESS_LIMIT"):
        folder = os.path.join(work, "memory")
        os.mkdir(folder)
        fill(folder, BASE, run_file(record(counts="30000 10 30000 10 1")))
        got = run(check, ["t.run"], folder, 1 << 30)
        want = (1, "t.run:2: run 1: a 30000-10-1 network with 30000 patterns needs about 3.6 GB, "
                   "more than this machine lets bpnet have: bpnet stops at this run with \"Sorry! "
                   "Not enough memory for nodes\"\nt.run: 1 finding\n", "")
        if got != want:
            failures.append("too large a network: %r" % (got,))
        said = run(bpnet, ["t.run"], folder, 1 << 30)[2]
        if said != "Sorry! Not enough memory for nodes\n":
            failures.append("too large a network: bpnet says %r" % said)

        # Memory that runs out while the check goes (30,000 runs, their
        # names and outputs held, in 24 MB): one line and status 2, not an
        # abort.
        fill(folder, BASE, run_file(*(record("r%d" % k, "e%d" % k, wout="w%d" % k)
                                      for k in range(30000))))
        got = run(check, ["t.run"], folder, 24 << 20)
        if got[0] != 2 or got[2] != "bpnet-check: not enough memory\n":
            failures.append("memory that runs out: status %d, %r" % (got[0], got[2][-300:]))

    # Another name of the same file (a hard link), which bpnet refuses as it
    # refuses the file's own name.
    folder = os.path.join(work, "link")
    os.mkdir(folder)
    fill(folder, BASE, run_file(record(err="link.pat")))
    os.link(os.path.join(folder, "xor.pat"), os.path.join(folder, "link.pat"))
    refusal = "bpnet: can't write file link.pat"
    got = run(check, ["t.run"], folder)
    want = (1, "t.run:2: run 1: the error log link.pat is also this run's pattern file: bpnet "
               "stops at this run, before it writes anything, with \"%s\"\nt.run: 1 finding\n"
               % refusal, "")
    if got != want:
        failures.append("a hard link to the patterns as the error log: %r" % (got,))
    if refusal not in run(bpnet, ["t.run"], folder)[2]:
        failures.append("a hard link to the patterns as the error log: bpnet does not refuse it")

    # FIFOs as the weights and the pattern file, each written once by a
    # writer that then closes it: read once, as bpnet reads them, and the
    # check ends (a second open would wait for ever for another writer).
    folder = os.path.join(work, "fifo")
    os.mkdir(folder)
    fill(folder, {}, run_file(record(pat="p.fifo", w="w.fifo")))
    writers = []
    for name, text in (("w.fifo", W221), ("p.fifo", XOR_PAT)):
        path = os.path.join(folder, name)
        os.mkfifo(path)

        def write(path=path, text=text):
            try:
                with open(path, "w") as f:
                    f.write(text)
            except OSError:  # the check ended without reading it all
                pass
        writers.append(threading.Thread(target=write, daemon=True))
        writers[-1].start()
    try:
        got = subprocess.run([check, "t.run"], cwd=folder, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=20)
        if (got.returncode, got.stdout) != (0, b"t.run: 1 run, nothing found\n"):
            failures.append("FIFO inputs: %r" % (got,))
    except subprocess.TimeoutExpired:
        failures.append("FIFO inputs: the check did not end within 20 s")
    for name in ("w.fifo", "p.fifo"):  # a writer still waiting for a reader ends
        try:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass
    for writer in writers:
        writer.join(5)

    # Outputs that another user put in a sticky folder that everyone may
    # write (as in /tmp): bpnet writes nothing through them, so the check
    # tells each (it said nothing found). As root, the files are nobody's.
    if os.geteuid() == 0 and hasattr(os, "mkfifo"):
        import pwd
        nobody = pwd.getpwnam("nobody").pw_uid
        folder = os.path.join(work, "sticky")
        os.mkdir(folder)
        os.chmod(folder, 0o1777)
        fill(folder, BASE, run_file(record(res="r.res", err="e.err", wout="w1.txt"),
                                    record(res="f.res", err="/dev/null", w="w0.txt", wout="w2")))
        for name in ("r.res", "e.err", "w1.txt", "f.res"):
            path = os.path.join(folder, name)
            if name == "f.res":
                os.mkfifo(path, 0o666)
            else:
                with open(path, "w") as f:
                    f.write("theirs\n")
            os.chmod(path, 0o666)
            os.chown(path, nobody, -1)
        theirs = "is another user's, in a folder that everyone may write (sticky, such as /tmp)"
        want = (1, "t.run:2: run 1: the final weights file w1.txt %s: bpnet trains, then can't "
                   "save the weights (\"bpnet: can't write file w1.txt\"), puts them in a rescue "
                   "file and stops\n"
                   "t.run:2: run 1: the error log e.err %s: bpnet stops at this run, before "
                   "training, with \"bpnet: can't open file e.err\"\n"
                   "t.run:2: run 1: the results file r.res %s: bpnet says \"bpnet: can't write "
                   "file r.res\" after the training and writes the results to the console instead\n"
                   "t.run:3: run 2: the results file f.res %s: bpnet says \"bpnet: can't write "
                   "file f.res\" after the training and writes the results to the console instead\n"
                   "t.run: 4 findings\n" % (theirs, theirs, theirs, theirs), "")
        got = run(check, ["t.run"], folder)
        if got != want:
            failures.append("another user's outputs in a sticky folder: %r" % (got,))
        said = run(bpnet, ["t.run"], folder)[2]
        if "bpnet: can't open file e.err" not in said:
            failures.append("another user's error log in a sticky folder: bpnet says %r" % said)

    # A report that can't be written (a full disk): status 2 and one line,
    # whether or not there was something to report (status 1 said "found").
    folder = os.path.join(work, "full")
    os.mkdir(folder)
    fill(folder, BASE, run_file(record()))
    for args in (["t.run"], ["-e0", "t.run"]):  # nothing found; a report interval bpnet refuses
        with open("/dev/full", "w") as full:
            done = subprocess.run([check] + args, cwd=folder, stdin=subprocess.DEVNULL,
                                  stdout=full, stderr=subprocess.PIPE)
        if (done.returncode, done.stderr) != (2, b"bpnet-check: can't write file (standard "
                                                 b"output)\n"):
            failures.append("%s to a full disk: %r" % (" ".join(args), done))
    # ... or a file beyond the file size limit: the same, not the end of the
    # program by SIGXFSZ
    with open(os.path.join(folder, "report.txt"), "w") as report:
        done = subprocess.run([check, "t.run"], cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=report, stderr=subprocess.PIPE,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0)))
    if (done.returncode, done.stderr) != (2, b"bpnet-check: can't write file (standard output)\n"):
        failures.append("a report beyond the file size limit: %r" % (done,))

    # A run file of many runs, as a sweep packs its points: each name is
    # resolved through its folders once, not once for every comparison it
    # takes part in (the readlink calls grew by about 230 a run, all of them
    # for names already resolved). Counted by strace where there is one.
    folder = os.path.join(work, "many", "a", "b", "c")
    os.makedirs(folder)
    runs = 60
    fill(folder, BASE, run_file(*(record("p%d/r" % k, "p%d/e" % k, wout="p%d/w1" % k)
                                  for k in range(runs))))
    for k in range(runs):
        os.mkdir(os.path.join(folder, "p%d" % k))
    counts = os.path.join(work, "strace.txt")
    traced = None
    if shutil.which("strace"):
        traced = subprocess.run(["strace", "-f", "-c", "-e", "trace=readlink,readlinkat", "-o",
                                 counts, check, "t.run"], cwd=folder, stdin=subprocess.DEVNULL,
                                capture_output=True)
    if traced is not None and traced.returncode == 0 and os.path.exists(counts):
        if traced.stdout != b"t.run: %d runs, nothing found\n" % runs:
            failures.append("many runs: %r" % traced.stdout)
        with open(counts) as f:
            calls = sum(int(line.split()[3]) for line in f
                        if line.split()[-1:] in (["readlink"], ["readlinkat"]))
        names = 3 * runs + 3  # each run's outputs; the patterns, weights, run file
        depth = len(os.path.realpath(folder).split(os.sep)) + 2
        if calls > 2 * names * depth:
            failures.append("many runs: %d readlink calls for %d names %d folders deep"
                            % (calls, names, depth))

    # Clean run files, and the examples in their own folders: nothing found.
    for number, (name, runfile) in enumerate(CLEAN):
        folder = os.path.join(work, "clean%02d" % number)
        os.mkdir(folder)
        fill(folder, dict(BASE, **CLEAN_FILES.get(name, {})), runfile)
        got = run(check, ["t.run"], folder)
        if got[0] != 0 or not got[1].endswith(", nothing found\n") or got[1].count("\n") != 1:
            failures.append("clean %s: %r" % (name, got))
    for example in sorted(os.listdir(examples)):
        folder = os.path.join(work, "examples", example)
        if not os.path.isdir(os.path.join(examples, example)):
            continue
        shutil.copytree(os.path.join(examples, example), folder)
        for runfile in sorted(f for f in os.listdir(folder) if f.endswith(".run")):
            got = run(check, [runfile], folder)
            if got[0] != 0 or not got[1].endswith(", nothing found\n") or got[1].count("\n") != 1:
                failures.append("example %s/%s: %r" % (example, runfile, got))

for f in failures:
    print("FAIL " + f)
print("bpnet-check: %s" % ("ok" if not failures else "%d failures" % len(failures)))
sys.exit(1 if failures else 0)
