// Writing a whole output file so that a failure never destroys what was there.
#pragma once

#include <string>

// Writes `text` as the file's whole contents; false on any failure.
//
// A regular file (new, or existing, also through a symbolic link) is written
// under a temporary name in its own folder, flushed to the disk and then
// renamed over the target, so a failure or an interrupt leaves the old file
// whole and no half-written one. The new file gets the mode a plain create
// would give: 0666 less the umask for a new file, the old file's mode (and,
// where allowed, its owner) when one is replaced. An existing file that the
// user may not write fails as it always did. Anything that is not a regular
// file (a device such as /dev/null or /dev/full, a FIFO, a terminal) is
// written in place, and so is a file whose folder does not let a temporary
// be made beside it.
bool WriteWholeFile(const std::string& fileName, const std::string& text);
