// --help, --version and --cpus: the only options besides -e and -d, and like
// them read only before the run file name. Each writes to standard output and
// ends the program with status 0 (1 if standard output can't be written).
#pragma once

namespace bpnet::detail {

[[noreturn]] void HelpShowAndExit();
[[noreturn]] void VersionShowAndExit();
// The CPUs a run may use, as the thread count is bounded by them: for
// companions (bpnet-sweep) that share out work by the same rule.
[[noreturn]] void CpusShowAndExit();

}  // namespace bpnet::detail
