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
#include <string>

struct TextInput {
  std::string text;  // the file's bytes after text-mode filtering
  size_t pos = 0;    // next character to read
};

// Reads the whole file in text mode. False if it can't be opened or read.
bool TextInputOpen(const std::string& fileName, TextInput& input);

// Text-mode filtering of raw bytes: cut at the first Ctrl-Z, drop CRs.
void TextModeFilter(std::string& bytes);

// Wraps a string (an option value) for scanning; no text-mode filtering.
TextInput TextInputFromString(const std::string& text);

// Each conversion returns true when it stored a value.
bool ScanInt(TextInput& input, int16_t& value);
bool ScanReal(TextInput& input, float& value);
bool ScanName(TextInput& input, std::string& value);

// A blank in a scan format: skips any amount of white space, none included.
void ScanSkipSpace(TextInput& input);
