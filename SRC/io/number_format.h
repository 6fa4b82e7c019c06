// Number forms of the output files.
#pragma once

#include <cstdint>
#include <string>

#include "sys/format_check.h"

namespace bpnet::detail {

// Appends `value` in the weights file's "%g" form: six significant digits
// (exact ties to even), trailing zeros and a trailing point dropped. The
// fixed form is used for decimal exponents -4 to 6 (so 1234567 is written as
// 1234570), the exponent form (1.5e-05, 1.23457e+07) outside that range.
void AppendWeightG(std::string& out, double value);

// Appends a float as "%f" writes it: six decimals of the exact value, ties
// to even (without printf where the value allows, as the error log's every
// line does).
void AppendFixed6(std::string& out, float value);
// Appends a whole number as "%d" writes it.
void AppendWhole(std::string& out, int value);

// Appends printf-formatted text (C locale number forms).
void AppendFormat(std::string& out, const char* format, ...) BPNET_PRINTF_FORMAT(2, 3);

}  // namespace bpnet::detail
