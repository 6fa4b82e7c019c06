// Token reading for every input file and for the option values.
//
// Input files are read the way DOS text mode reads them, whatever the
// platform: every CR byte is dropped wherever it stands, and the first
// Ctrl-Z byte ends the file. Tokens then follow formatted-scan rules:
//   - white space before a token is skipped;
//   - a real is an optional sign, digits with at most one decimal point and
//     an optional exponent (e or E, optional sign, digits; no digits means 0),
//     or one of the words +INF, -INF, +NAN, -NAN; only the first 18
//     significant digits count;
//   - an integer is an optional sign and digits, gathered in 32 bits
//     (stopping at the 32-bit limits), of which the low 16 bits are kept;
//   - a name is any run of characters up to the next white space.
// A conversion that fails leaves its variable unchanged and gives back only
// the character at which it failed: a sign or decimal point already read
// stays consumed, so a later conversion starts at the failing character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bpnet::detail {

// A file being read (or a string being scanned). A file is read in chunks
// of at most kTextChunk bytes, as the conversions need them, so memory stays
// the same whatever the file's size, and reading stops where the
// conversions stop: a byte that no number can begin with ends every later
// number of the file, so the rest of an endless or huge file is never read.
// The conversions look one character ahead at most, so a chunk is only read
// once the previous one is used up.
struct TextInput {
  std::string text;     // the current chunk, text-mode filtered (a string: all of it)
  size_t pos = 0;       // next character in text
  size_t end = 0;       // characters of text in use
  std::FILE* file = nullptr;  // null once the file has ended (or for a string)
  bool readFailed = false;    // a read of the file failed
  // Line ends passed, for the messages of a check that names lines
  // (TextInputCountLines): those of earlier chunks, and of this one up to
  // linesCountedTo.
  bool countsLines = false;
  size_t linesBefore = 0;
  size_t linesCountedTo = 0;

  TextInput() = default;
  TextInput(TextInput&& other) noexcept;
  TextInput& operator=(TextInput&& other) noexcept;
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;
  ~TextInput();
};

constexpr size_t kTextChunk = 1 << 16;

// Opens the file for reading in text mode and reads its first chunk. False
// if it can't be opened or read (a folder, say).
bool TextInputOpen(const std::string& fileName, TextInput& input);

// True if a read of the file failed after it was opened: what was read
// before counts, the rest of the file is as if it had ended.
bool TextInputReadFailed(const TextInput& input);

// From now on the input keeps count of its lines (call it before the
// first conversion); TextInputLine then says where a conversion stopped.
void TextInputCountLines(TextInput& input);
// The line, from 1, of the next character (the one the next conversion
// starts at, white space included).
size_t TextInputLine(TextInput& input);

// The next character, or -1 at the end of the input; nothing is consumed.
int TextInputPeek(TextInput& input);

// Text-mode filtering of raw bytes: cut at the first Ctrl-Z, drop CRs.
void TextModeFilter(std::string& bytes);

// Wraps a string (an option value) for scanning; no text-mode filtering.
TextInput TextInputFromString(const std::string& text);

// Each conversion returns true when it stored a value.
bool ScanInt(TextInput& input, int16_t& value);
// The same integer as gathered in 32 bits, before its low 16 bits are
// kept: what the text says, where ScanInt gives what a count becomes.
bool ScanInt32(TextInput& input, int32_t& value);
// The low 16 bits of a gathered integer, as ScanInt keeps them.
int16_t LowBits16(int32_t gathered);
bool ScanReal(TextInput& input, float& value);
// A name ends at white space; what it holds ends at its first NUL byte (as
// the system reads a name) and after kNameKept bytes at most (longer names
// are not names any system takes; the rest of the token is read past).
bool ScanName(TextInput& input, std::string& value);
constexpr size_t kNameKept = 1 << 16;

// The start of the next word, at most `most` characters of it, for a
// message that quotes it; what follows is not read (a word may not end, as
// in /dev/zero). Empty at the end of the input.
std::string ScanWordStart(TextInput& input, size_t most);

// A blank in a scan format: skips any amount of white space, none included.
void ScanSkipSpace(TextInput& input);

}  // namespace bpnet::detail
