// --help and --version: the only options besides -e and -d, and like them
// read only before the run file name. Both write to standard output and end
// the program with status 0 (1 if standard output can't be written).
#pragma once

[[noreturn]] void HelpShowAndExit();
[[noreturn]] void VersionShowAndExit();
