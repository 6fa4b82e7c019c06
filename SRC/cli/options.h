// The double-dash options that extend the classic rules: --stop-margin,
// --check, --wide-counts, --update and --order; and --lanes. Without them every run is
// the classic one. Like -e and -d they are read only before the run file
// name; a value they can't take is refused (where -e and -d keep their
// setting), since a misread experiment is worse than none.
#pragma once

#include <string>

#include "bpnet/bpnet.h"

namespace bpnet::detail {

// What ExtensionOptionRead made of an argument.
enum class OptionRead {
  kNotOurs,  // not one of these options: the classic scan goes on with it
  kRead,     // read into the settings
  kRefused,  // one of these, with a value it can't take: `problem` says why
};

// Reads arg when it is one of the options (the exact name, then "=VALUE"
// where the option takes one) into parameters, wideCounts and, when given,
// lanes (--lanes, which changes how the runs train, not what they do).
OptionRead ExtensionOptionRead(const std::string& arg, bpnet::TrainingOptions& parameters,
                               bool& wideCounts, std::string& problem, bool* lanes = nullptr);

// The options' settings that only make sense together: a shuffled order
// needs per-pattern updates. Empty when they fit, else the message.
std::string ExtensionOptionsProblem(const bpnet::TrainingOptions& parameters);

}  // namespace bpnet::detail
