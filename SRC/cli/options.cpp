/*
 * Splits an argument at its first equals sign, matches the name exactly and stores the converted
 * value in the caller's settings. Another name gives kNotOurs with nothing changed, and a refused
 * value changes only the problem text. ExtensionOptionsProblem belongs after the last option is
 * read, because --order may come before the --update it depends on.
 */
#include "cli/options.h"

#include <cctype>
#include <cmath>
#include <cstdint>

#include "io/scan.h"

namespace bpnet::detail {

namespace {

// A whole number of decimal digits only, at most `most`.
bool WholeNumber(const std::string& text, uint64_t most, uint64_t& value) {
  // Twenty digits hold the largest uint64_t, 18446744073709551615; longer text is refused even if
  // the extra digits are leading zeros.
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit against the limit without computing it, so the product can't wrap.
    // With most 4294967295 and value 429496729, digit 5 gives 4294967290 / 10 = 429496729 and
    // passes; digit 6 gives 429496728 and is refused. The limit must be at least 9, or most -
    // digit could wrap.
    if (value > (most - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// A real written the way the input files write one, and nothing else behind it.
bool WholeReal(const std::string& text, float& value) {
  TextInput input = TextInputFromString(text);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || !ScanReal(input, value))
    return false;
  return input.pos == input.end;
}

std::string Refusal(const std::string& name, const std::string& wanted, const std::string& value) {
  return name + " must be " + wanted + ", not \"" + value + "\"";
}

}  // namespace

OptionRead ExtensionOptionRead(const std::string& arg, bpnet::TrainingOptions& parameters,
                               bool& wideCounts, std::string& problem, bool* lanes) {
  const size_t equals = arg.find('=');
  const std::string name = arg.substr(0, equals);
  // Kept apart from an empty value: "--lanes=" has a value and is refused, while "--check" and
  // "--check=" both fail as empty numbers.
  const bool hasValue = equals != std::string::npos;
  const std::string value = hasValue ? arg.substr(equals + 1) : std::string();

  if (name == "--wide-counts") {
    if (hasValue) {
      problem = "--wide-counts takes no value";
      return OptionRead::kRefused;
    }
    wideCounts = true;
    return OptionRead::kRead;
  }
  if (name == "--lanes") {
    if (hasValue) {
      problem = "--lanes takes no value";
      return OptionRead::kRefused;
    }
    if (lanes) *lanes = true;
    return OptionRead::kRead;
  }
  if (name == "--stop-margin") {
    float margin;
    // The negated comparison also refuses NaN, which margin <= 0 would let through; infinity
    // passes it and needs its own test.
    if (!WholeReal(value, margin) || !(margin > 0) || std::isinf(margin)) {
      problem = Refusal(name, "a number greater than 0", value);
      return OptionRead::kRefused;
    }
    parameters.stopMargin = margin;
    return OptionRead::kRead;
  }
  if (name == "--check") {
    uint64_t n;
    if (!WholeNumber(value, bpnet::kMostIterations, n) || n == 0) {
      problem = Refusal(name, "a whole number from 1 to 2147483647", value);
      return OptionRead::kRefused;
    }
    parameters.check = static_cast<int>(n);
    return OptionRead::kRead;
  }
  if (name == "--update") {
    if (value == "batch") {
      parameters.update = bpnet::Update::kBatch;
    } else if (value == "pattern") {
      parameters.update = bpnet::Update::kPattern;
    } else {
      problem = Refusal(name, "batch or pattern", value);
      return OptionRead::kRefused;
    }
    return OptionRead::kRead;
  }
  if (name == "--order") {
    // A value shorter than this prefix just fails the comparison, so substr runs only once the
    // prefix is there. "shuffle:" alone leaves an empty number, which WholeNumber refuses.
    static const std::string kShuffle = "shuffle:";
    uint64_t seed;
    if (value == "fixed") {
      parameters.order = bpnet::Order::kFixed;
    } else if (value.compare(0, kShuffle.size(), kShuffle) == 0 &&
               WholeNumber(value.substr(kShuffle.size()), UINT32_MAX, seed)) {
      parameters.order = bpnet::Order::kShuffle;
      parameters.shuffleSeed = static_cast<uint32_t>(seed);
    } else {
      problem = Refusal(name, "fixed or shuffle:SEED (SEED a whole number from 0 to 4294967295)",
                        value);
      return OptionRead::kRefused;
    }
    return OptionRead::kRead;
  }
  return OptionRead::kNotOurs;
}

std::string ExtensionOptionsProblem(const bpnet::TrainingOptions& parameters) {
  if (parameters.order == bpnet::Order::kShuffle && parameters.update != bpnet::Update::kPattern)
    return "--order=shuffle needs --update=pattern";
  return std::string();
}

}  // namespace bpnet::detail
