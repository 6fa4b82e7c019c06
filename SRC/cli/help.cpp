// The texts of --help and --version. The version comes from the build
// (BPNET_VERSION, the project's version in CMakeLists.txt).

#include "cli/help.h"

#include <cstdio>
#include <cstdlib>

#include "sys/cpu.h"
#include "cli/fail.h"

#ifndef BPNET_VERSION
#error "BPNET_VERSION is set by the build (CMakeLists.txt)"
#endif

namespace bpnet::detail {

namespace {

// One string made of adjacent literals, so each line needs its own \n. The numbers are copies: the
// 100 of -e stands in CommandLine::interval (main.cpp), the 0.04 of -d in the library's defaults,
// and a change there must be made here too. The twelve fields are 5 names + 5 counts + 2 rates,
// the 12 that the run loops demand of ScanRunRecord(). The signal statuses are 128 plus the
// signal's number: SIGHUP 1 gives 129, SIGINT 2 gives 130, SIGQUIT 3 gives 131, SIGTERM 15 gives
// 143.
const char* const kHelp =
    "Trains and tests three-layer feed-forward networks of logistic units by\n"
    "batch back-propagation with momentum, one run after another as the run\n"
    "file lists them.\n"
    "\n"
    "Options, before the run file name (the number follows the letter directly):\n"
    "  -en        report the error every n iterations (default 100; 0 is refused)\n"
    "  -df        a run's training stops once the error is below f (default 0.04)\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "  --cpus     show the number of CPUs this process may use and exit\n"
    "Other arguments that begin with '-' are ignored; the first one that does\n"
    "not is the run file name, and nothing after it is read.\n"
    "\n"
    "Extensions (without them every run is as above; a bad value is refused):\n"
    "  --stop-margin=M        training also stops once every output of every\n"
    "                         pattern is less than M from its target\n"
    "  --check=N              test the stopping rules every N iterations\n"
    "                         (default: on the report interval)\n"
    "  --wide-counts          read the run file's counts, and -e, as 32-bit numbers\n"
    "  --update=pattern|batch change the weights after every pattern, or once\n"
    "                         per iteration (batch, the default)\n"
    "  --order=fixed|shuffle:SEED\n"
    "                         per-pattern updates in the file's order, or in an\n"
    "                         order drawn anew each iteration from SEED\n"
    "  --lanes                train small runs many at once in the CPU's vector\n"
    "                         lanes; each run writes what it writes alone with\n"
    "                         BPNET_WATCHED=0, in the run file's order (no keys)\n"
    "\n"
    "Run file: the number of runs, then twelve fields per run, in this order:\n"
    "  results errorlog patterns weights weightsout\n"
    "  nPatterns nIterations nInput nHidden nOutput eta alpha\n"
    "(five file names, five counts, the learning rate and the momentum; a run\n"
    "of one iteration is a test). A weights file holds, for each hidden unit,\n"
    "its weights from the inputs and its bias, then for each output unit its\n"
    "weights from the hidden units and its bias; a pattern file holds, per\n"
    "pattern, the inputs, the targets and an identifier.\n"
    "\n"
    "Keys during training:\n"
    "  E or e     show the current error at once\n"
    "  Escape     end the current run's training; its weights and results are saved\n"
    "\n"
    "Environment:\n"
    "  BPNET_THREADS=N  number of threads; default: as many as pay for the\n"
    "                   network's size, up to the CPUs the process may use (its\n"
    "                   CPU set, fewer under a cgroup CPU quota); CPUs given\n"
    "                   to the process (a CPU set or a quota) are all used\n"
    "                   once the network is large enough. While training, a\n"
    "                   run that finds fewer threads clearly faster uses fewer.\n"
    "                   Under Slurm:\n"
    "                   export BPNET_THREADS=$SLURM_CPUS_PER_TASK\n"
    "                   A value that is not a positive whole number is refused\n"
    "                   with a one-line message and status 1.\n"
    "  BPNET_SIMD=L     the widest vector level the kernels may use: baseline,\n"
    "                   sse2, avx2 or avx512 on x86-64, baseline or neon on\n"
    "                   ARM64; default: the widest the CPU has. Every level\n"
    "                   gives the same results, only the speed differs. Any\n"
    "                   other value is refused with a one-line message and\n"
    "                   status 1.\n"
    "  BPNET_BLOCK=S    the chain kernel's block shape at avx512: 4x2 or 6x2;\n"
    "                   default: the faster one on this CPU. The same results;\n"
    "                   any other value is refused.\n"
    "  BPNET_SYNC=0     the results file is not flushed to the disk (faster\n"
    "                   small runs; a crash of the system soon after may lose\n"
    "                   it); the weights file still is. none: neither is (for\n"
    "                   a caller that flushes the file system itself).\n"
    "                   1 or unset: both are.\n"
    "  BPNET_WATCHED=0  no one reads the console or the logs while a run trains:\n"
    "                   no progress line, and each log's lines are written 64 KiB\n"
    "                   at a time and on every way out but SIGKILL. 1 or unset:\n"
    "                   every line as it is made.\n"
    "\n"
    "Messages go to standard error. Exit status: 0 when all runs are made, 1\n"
    "after a failure, 129, 130, 131 or 143 when SIGHUP, SIGINT (Ctrl-C), SIGQUIT\n"
    "or SIGTERM ends the program.\n"
    "\n"
    "Every message, file layout and key: man bpnet. Ready examples: examples/ in\n"
    "the source, installed in share/doc/bpnet/examples/ under the installation\n"
    "prefix (/usr/share/doc/bpnet/examples/ from the package). Initial weights:\n"
    "bpnet-init; learning curves: bpnet-plot.\n";

// The common last step of --help, --version and --cpus, called once all the text is handed to
// stdout. The callers don't look at what printf() and fputs() return, so a failed write is found
// here or not at all.
[[noreturn]] void WriteAndExit() {
  // stdout is buffered, so a full disk may show only when the buffer is flushed; left to exit(),
  // that failure would still end with status 0. ferror() adds the write that failed earlier, after
  // which a last flush can succeed. FailCantWrite() doesn't return, so status 0 is reached only
  // when both tests pass.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) FailCantWrite("(standard output)");
  std::exit(0);
}

}  // namespace

// ScanCommandLine() calls this the moment it meets the word, before main() reports a refused
// option or reads its BPNET_ settings. So a bad --check value followed by --help still shows the
// help and ends with status 0.
void HelpShowAndExit() {
  // The same line as the first of Usage() in main.cpp, which writes it to stderr; keep the two
  // alike. main() has set progname from argv[0] by now.
  std::printf("Usage:  %s {-en -df} runfilename\n", progname);
  std::fputs(kHelp, stdout);
  WriteAndExit();
}

void VersionShowAndExit() {
  // BPNET_VERSION is joined to its neighbours by the compiler, so the build must define it with
  // its quotes, as a string literal. The name is fixed here, not progname, so the line is the same
  // whatever path started the program.
  std::fputs("bpnet " BPNET_VERSION "\n", stdout);
  WriteAndExit();
}

void CpusShowAndExit() {
  // The number stands alone on its line, without a name or unit, so that a script can take the
  // output as it is.
  std::printf("%d\n", CpusAllowed());
  WriteAndExit();
}

}  // namespace bpnet::detail
