#include "io/network_files.h"

#include <algorithm>
#include <cstdio>

#include "sys/save_file.h"
#include "io/number_format.h"
#include "io/scan.h"

namespace bpnet::detail {

namespace {

// The bytes a text-mode write of `text` puts in a file: on Windows each line
// end is CR LF.
long TextBytes(const std::string& text) {
  long bytes = static_cast<long>(text.size());
#ifdef _WIN32
  bytes += static_cast<long>(std::count(text.begin(), text.end(), '\n'));
#endif
  return bytes;
}

}  // namespace

bool WeightsReadFile(Network& net, const std::string& szWeights) {
  TextInput input;
  if (!TextInputOpen(szWeights, input)) return false;
  WeightsRead(net, input);
  // A read that failed part of the way through is a file that can't be read.
  return !TextInputReadFailed(input);
}

void WeightsRead(Network& net, TextInput& input) {
  // Read results are not checked: once a read fails at the end of the file
  // or at a character no number begins with, every later one fails too and
  // the remaining weights keep their 0.
  for (int h = 0; h < net.nHiddenNodes; ++h) {
    for (int i = 0; i <= net.nInputNodes; ++i) {
      ScanReal(input, net.w1[h][i]);
      net.delw1[h][i] = 0.0f;
    }
  }
  for (int j = 0; j < net.nOutputNodes; ++j) {
    for (int h = 0; h <= net.nHiddenNodes; ++h) {
      ScanReal(input, net.w2[j][h]);
      net.delw2[j][h] = 0.0f;
    }
  }
}

int64_t WeightsInFile(int64_t nInputNodes, int64_t nHiddenNodes, int64_t nOutputNodes) {
  return nHiddenNodes * (nInputNodes + 1) + nOutputNodes * (nHiddenNodes + 1);
}

// Hidden section: a line end follows every 8th value of a unit. Output
// section: the separator depends on the unit's number, so every value of
// output units 7, 15, 23, ... is followed by a line end.
std::string WeightsText(const Network& net) {
  std::string text;
  for (int h = 0; h < net.nHiddenNodes; ++h) {
    for (int i = 0; i <= net.nInputNodes; ++i) {
      AppendWeightG(text, net.w1[h][i]);
      text += (i % 8 == 7) ? '\n' : ' ';
    }
  }
  for (int j = 0; j < net.nOutputNodes; ++j) {
    for (int h = 0; h <= net.nHiddenNodes; ++h) {
      AppendWeightG(text, net.w2[j][h]);
      text += (j % 8 == 7) ? '\n' : ' ';
    }
  }
  return text;
}

int PatternsReadFile(Network& net, const std::string& szPattern) {
  TextInput input;
  if (!TextInputOpen(szPattern, input)) return -1;
  const int p = PatternsRead(net, input);
  return TextInputReadFailed(input) ? -1 : p;
}

int PatternsRead(Network& net, TextInput& input) {
  int p;
  for (p = 0; p < net.nPatterns; ++p) {
    if (!PatternRead(input, net.out0[p], net.nInputNodes, net.target[p], net.nOutputNodes,
                     net.PatternID[p])) {
      break;
    }
  }
  return p;
}

bool PatternRead(TextInput& input, float* inputs, int nInputs, float* targets, int nTargets,
                 float& id) {
  for (int i = 0; i < nInputs; ++i) {
    if (!ScanReal(input, inputs[i])) return false;
  }
  for (int j = 0; j < nTargets; ++j) ScanReal(input, targets[j]);
  ScanReal(input, id);
  ScanSkipSpace(input);
  return true;
}

bool ErrorLogTryOpen(ErrorLog& log, const std::string& szError) {
  log.name = szError;
  // Not something another user put in a shared folder (a file or FIFO that
  // would hand them the log, a link that would aim it at one of our files).
  if (PlantedInSharedFolder(szError)) return false;
  log.fp = std::fopen(szError.c_str(), "w");
  if (!log.fp) return false;
  // Unbuffered: each line is one write, and after a failed one nothing is
  // left in a buffer for the close to write after the cut below.
  std::setvbuf(log.fp, nullptr, _IONBF, 0);
  log.line.reserve(64);  // the longest line: iteration 2147483647, error FLT_MAX, 59 bytes
  return true;
}

bool ErrorLogReport(ErrorLog& log, int q, float error) {
  // Each line goes to the file at once (one write per report), so the log
  // can be followed while the run trains and an interrupted run keeps every
  // line it reported, whole.
  // A line that does not fit (a full disk, a size limit) is cut off whole.
  // (The log's length is kept here rather than asked of the file: one
  // system call per line, not two. The line is made in the room the log
  // keeps for it, so a report step asks for no memory.)
  log.line.clear();
  AppendLogLine(log.line, q, error);
  return ErrorLogWrite(log, log.line);
}

bool ErrorLogWrite(ErrorLog& log, const std::string& lines) {
  if (lines.empty()) return true;
  if (std::fputs(lines.c_str(), log.fp) >= 0 &&
      std::fflush(log.fp) == 0 && !std::ferror(log.fp)) {
    log.length += TextBytes(lines);
    return true;
  }
  FileCutTo(log.fp, log.length);
  return false;
}

bool ErrorLogClose(ErrorLog& log, int q, float error, float endingMargin) {
  std::string lines = "\n";
  AppendClosingLine(lines, q, error, endingMargin);
  bool written = std::fputs(lines.c_str(), log.fp) >= 0;
  written = std::fflush(log.fp) == 0 && written && !std::ferror(log.fp);
  if (!written) FileCutTo(log.fp, log.length);
  written = std::fclose(log.fp) == 0 && written;
  log.fp = nullptr;
  return written;
}

void ErrorLogAbandon(ErrorLog& log) {
  if (log.fp) std::fclose(log.fp);
  log.fp = nullptr;
}

void AppendLogLine(std::string& text, int q, float error) {
  // ("%d  %f\n", without printf: a log has a line per report.)
  AppendWhole(text, q);
  text += "  ";
  AppendFixed6(text, error);
  text += '\n';
}

void AppendClosingLine(std::string& text, int q, float error, float endingMargin) {
  if (endingMargin > 0) {
    AppendFormat(text, "%d  %f  margin %g\n", q, static_cast<double>(error),
                 static_cast<double>(endingMargin));
  } else {
    AppendLogLine(text, q, error);
  }
}

std::string ResultsText(const Network& net) {
  std::string text;
  for (int p = 0; p < net.nPatterns; ++p) {
    AppendResultsLine(text, p, net.out2[p], net.nOutputNodes, net.PatternID[p]);
  }
  return text;
}

void AppendResultsLine(std::string& text, int p, const float* outputs, int nOutputs, float id) {
  AppendFormat(text, "%d   ", p);
  for (int j = 0; j < nOutputs; ++j) AppendFormat(text, " %f", static_cast<double>(outputs[j]));
  AppendFormat(text, "  %-6.0f\n", static_cast<double>(id));
}

bool ResultsWriteFile(const std::string& text, const std::string& szResults, bool sync) {
  return WriteWholeFile(szResults, text, nullptr, "", sync ? SaveSync::kDurable : SaveSync::kCached);
}

}  // namespace bpnet::detail
