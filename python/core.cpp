// bpnet._core: the library's calls for the Python package bpnet (its
// __init__.py holds the documented interface and turns arrays into the
// float32 blocks these calls take). Training runs without the interpreter
// lock; the report callback and the check for Ctrl-C take it back.

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "bpnet/bpnet.h"

namespace py = pybind11;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// How often a training lets the interpreter look for signals while it runs
// (its own handlers, of any signal).
constexpr auto kSignalCheckEvery = std::chrono::milliseconds(20);

// Ctrl-C seen by a training on the main thread. While it trains, SIGINT
// goes to a handler of its own that notes it and passes it on to the
// interpreter's, so the training ends after the iteration in progress.
std::atomic<bool> interrupted{false};

// SIGTERM or SIGHUP seen by a run file's training on the main thread (0:
// none). As bpnet does, the first one ends the training after the iteration
// in progress, so that its weights can be saved; the caller then lets the
// signal have its default effect. A second one ends the process at once.
std::atomic<int> terminating{0};

// The exception that tells bpnet.run the training ended on such a signal
// (its number the argument).
PyObject* terminatedType = nullptr;

#ifndef _WIN32
struct sigaction interpreterHandler;

extern "C" void NoteInterrupt(int sig) {
  interrupted.store(true, std::memory_order_relaxed);
  if (!(interpreterHandler.sa_flags & SA_SIGINFO) && interpreterHandler.sa_handler != SIG_DFL &&
      interpreterHandler.sa_handler != SIG_IGN) {
    interpreterHandler.sa_handler(sig);
  }
}

extern "C" void NoteTermination(int sig) {
  int none = 0;
  if (!terminating.compare_exchange_strong(none, sig)) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  interrupted.store(true, std::memory_order_relaxed);
}

// The handlers while a training runs on the main thread (the one that gets
// the interpreter's signals); elsewhere the periodic check serves alone.
// With `terminate` (a run file's training), SIGTERM and SIGHUP are noted
// too where their effect is the default one (ending the process): a handler
// the program set for them is left to do what it does.
class InterruptWatch {
 public:
  explicit InterruptWatch(bool terminate) {
    if (PyThread_get_thread_ident() != mainThread_) return;
    // (Not over itself: a training started from on_report is seen by the outer watch.)
    const PyOS_sighandler_t now = PyOS_getsig(SIGINT);
    watching_ = now != SIG_DFL && now != SIG_IGN && now != NoteInterrupt;
    if (watching_) {
      interrupted = false;
      struct sigaction ours = {};
      ours.sa_handler = NoteInterrupt;
      sigemptyset(&ours.sa_mask);
      watching_ = sigaction(SIGINT, &ours, &interpreterHandler) == 0;
    }
    if (!terminate) return;
    for (int k = 0; k < 2; ++k) {
      struct sigaction before;
      if (sigaction(kEnding[k], nullptr, &before) != 0 || (before.sa_flags & SA_SIGINFO) ||
          before.sa_handler != SIG_DFL) {
        continue;
      }
      if (!ending_) terminating = 0;
      struct sigaction ours = {};
      ours.sa_handler = NoteTermination;
      sigemptyset(&ours.sa_mask);
      if (sigaction(kEnding[k], &ours, nullptr) == 0) ending_ |= 1 << k;
    }
  }
  ~InterruptWatch() { Release(); }
  // Puts the interpreter's handlers back.
  void Release() {
    // Put back only what is still ours (the program may have set another meanwhile).
    struct sigaction now;
    if (watching_ && sigaction(SIGINT, nullptr, &now) == 0 && now.sa_handler == NoteInterrupt) {
      sigaction(SIGINT, &interpreterHandler, nullptr);
    }
    for (int k = 0; k < 2; ++k) {
      if ((ending_ & (1 << k)) && sigaction(kEnding[k], nullptr, &now) == 0 &&
          now.sa_handler == NoteTermination) {
        signal(kEnding[k], SIG_DFL);
      }
    }
    // (Read after the handlers are put back: a signal between the training's
    // end and here is not lost.)
    if (ending_) terminatedBy_ = terminating.load();
    watching_ = false;
    ending_ = 0;
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The signal that ended the training, 0 if none did.
  int Terminated() const { return ending_ ? terminating.load() : terminatedBy_; }

  static unsigned long mainThread_;

 private:
  static constexpr int kEnding[2] = {SIGTERM, SIGHUP};
  bool watching_ = false;
  int ending_ = 0;  // bits: SIGTERM, SIGHUP noted by this watch
  int terminatedBy_ = 0;  // the signal noted, once the handlers are put back
};
unsigned long InterruptWatch::mainThread_ = 0;
#else
class InterruptWatch {
 public:
  explicit InterruptWatch(bool) {}
  int Terminated() const { return 0; }
  void Release() {}
  static unsigned long mainThread_;
};
unsigned long InterruptWatch::mainThread_ = 0;
#endif

// The interpreter lock given up by a training, and taken back by its
// callbacks with the same thread state. (Taking it by looking the thread's
// state up anew, as a scoped acquire does, makes a new state when the
// interpreter is exiting and has forgotten its threads, and that crashes.
// Taken back with the thread's own state, an exiting interpreter ends the
// thread by unwinding it, which the training lets pass.)
class ReleasedLock {
 public:
  // Runs body without the lock, taken back as the body ends, by a return or
  // an exception. At the body's end the unwinding of an exiting interpreter
  // starts in an ordinary call, not in a destructor, where it would end the
  // process; from a callback it passes through here untouched (the lock is
  // not the thread's then).
  template <typename Body>
  void Run(Body body) {
    thread_ = PyEval_SaveThread();
    try {
      body();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
      throw;
#endif
    } catch (...) {
      PyEval_RestoreThread(thread_);
      throw;
    }
    PyEval_RestoreThread(thread_);
  }

  // Holds the lock for a callback's while, inside Run's body.
  class Held {
   public:
    explicit Held(ReleasedLock& lock) : lock_(lock) { PyEval_RestoreThread(lock_.thread_); }
    ~Held() { lock_.thread_ = PyEval_SaveThread(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    ReleasedLock& lock_;
  };

 private:
  PyThreadState* thread_ = nullptr;
};

template <typename Body>
void WithoutInterpreterLock(Body body) {
  ReleasedLock().Run(body);
}

std::vector<float> ToVector(const Floats& a) {
  return std::vector<float>(a.data(), a.data() + a.size());
}

py::array_t<float> ToArray(const std::vector<float>& values, py::ssize_t rows, py::ssize_t cols) {
  py::array_t<float> a(rows >= 0 ? std::vector<py::ssize_t>{rows, cols}
                                 : std::vector<py::ssize_t>{cols});
  if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(float));
  return a;
}

const char* EndingName(bpnet::Ending ending) {
  switch (ending) {
    case bpnet::Ending::kLimit: return "limit";
    case bpnet::Ending::kThreshold: return "threshold";
    case bpnet::Ending::kStopped: return "stopped";
    case bpnet::Ending::kOverflow: return "overflow";
    case bpnet::Ending::kMargin: return "margin";
  }
  return "?";
}

// A setting of train() by its name: a TypeError when it is missing.
template <typename T>
T Setting(const py::dict& settings, const char* name) {
  if (!settings.contains(name)) throw py::type_error(std::string("train: no setting ") + name);
  return settings[name].cast<T>();
}

// What a callback's answer asks for: None and true values go on, false ones
// stop, and "report" (from on_iteration) asks for a report step. Any other
// text, or an answer with no truth value (an array of several), is an
// error of the callback's (error_already_set), not taken as a truth.
bpnet::Next Answer(const py::object& answer, const char* callback) {
  if (answer.is_none()) return bpnet::Next::kGoOn;
  const bool iteration = std::strcmp(callback, "on_iteration") == 0;
  // (Text of any kind, bytes too, is no truth: b"report" is not "report".)
  if (PyUnicode_Check(answer.ptr()) || PyBytes_Check(answer.ptr()) ||
      PyByteArray_Check(answer.ptr())) {
    if (iteration && PyUnicode_Check(answer.ptr()) &&
        PyUnicode_CompareWithASCIIString(answer.ptr(), "report") == 0) {
      return bpnet::Next::kReport;
    }
  } else {
    const int truth = PyObject_IsTrue(answer.ptr());
    if (truth >= 0) return truth ? bpnet::Next::kGoOn : bpnet::Next::kStop;
    PyErr_Clear();
  }
  const std::string wanted = iteration ? "None, True, False or 'report'" : "None, True or False";
  PyErr_Format(PyExc_TypeError, "%s must return %s, not %R", callback, wanted.c_str(), answer.ptr());
  throw py::error_already_set();
}

// Trains without the interpreter lock. A Python exception (from on_report or
// on_iteration, or KeyboardInterrupt from a signal) is left set on this thread and stops
// the training after the iteration in progress; it is raised once the
// network holds that iteration's weights. The settings come by name in a
// dict that the caller keeps (so that nothing of the call's own is released
// when a daemon thread is unwound at the interpreter's exit).
py::tuple Train(bpnet::Network& net, const Floats& inputs, const Floats& targets, const Floats& ids,
                const py::dict& settings) {
  const int iterations = Setting<int>(settings, "iterations");
  const float rate = Setting<float>(settings, "rate");
  const float momentum = Setting<float>(settings, "momentum");
  const float threshold = Setting<float>(settings, "threshold");
  const int report = Setting<int>(settings, "report");
  const int threads = Setting<int>(settings, "threads");
  const float stopMargin = Setting<float>(settings, "stop_margin");
  const int check = Setting<int>(settings, "check");
  const bool perPattern = Setting<bool>(settings, "per_pattern");
  const bool shuffle = Setting<bool>(settings, "shuffle");
  const uint32_t seed = Setting<uint32_t>(settings, "seed");
  const py::object onReport = Setting<py::object>(settings, "on_report");
  const py::object onIteration = Setting<py::object>(settings, "on_iteration");
  bpnet::Patterns patterns;
  patterns.inputs = net.inputs();
  patterns.outputs = net.outputs();
  patterns.input = ToVector(inputs);
  patterns.target = ToVector(targets);
  patterns.id = ToVector(ids);
  bpnet::TrainingOptions options;
  options.iterations = iterations;
  options.rate = rate;
  options.momentum = momentum;
  options.threshold = threshold;
  options.report = report;
  options.threads = threads;
  options.stopMargin = stopMargin;
  options.check = check;
  options.update = perPattern ? bpnet::Update::kPattern : bpnet::Update::kBatch;
  options.order = shuffle ? bpnet::Order::kShuffle : bpnet::Order::kFixed;
  options.shuffleSeed = seed;

  bool pythonError = false;
  // A Python exception left set: the training stops, and it is raised after.
  const auto failed = [&](py::error_already_set& e) {
    e.restore();
    pythonError = true;
  };
  // (A run file's training, as bpnet's, also ends on SIGTERM and SIGHUP.)
  const bool terminate = settings.contains("terminate") && settings["terminate"].cast<bool>();
  InterruptWatch watch(terminate);
  ReleasedLock released;
  auto nextCheck = std::chrono::steady_clock::now() + kSignalCheckEvery;
  const bpnet::IterationCallback afterIteration = [&](int q) {
    if (onIteration.is_none()) {
      const auto now = std::chrono::steady_clock::now();
      if (now < nextCheck && !interrupted.load(std::memory_order_relaxed)) {
        return bpnet::Next::kGoOn;
      }
      nextCheck = now + kSignalCheckEvery;
    }
    interrupted = false;
    if (watch.Terminated() != 0) return bpnet::Next::kStop;
    ReleasedLock::Held held(released);
    if (PyErr_CheckSignals() != 0) {
      pythonError = true;
      return bpnet::Next::kStop;
    }
    if (onIteration.is_none()) return bpnet::Next::kGoOn;
    try {
      return Answer(onIteration(q), "on_iteration");
    } catch (py::error_already_set& e) {
      failed(e);
      return bpnet::Next::kStop;
    }
  };
  bpnet::ReportCallback reportCallback;
  if (!onReport.is_none()) {
    reportCallback = [&](const bpnet::Progress& p) {
      ReleasedLock::Held held(released);
      try {
        return Answer(onReport(p.iteration, p.error, p.logged), "on_report") != bpnet::Next::kStop;
      } catch (py::error_already_set& e) {
        failed(e);
        return false;
      }
    };
  }
  bpnet::TrainingResult result;
  released.Run(
      [&] { result = bpnet::Train(net, patterns, options, reportCallback, afterIteration); });
  watch.Release();
  const int terminated = watch.Terminated();
  if (terminated != 0) {
    // The network holds the weights of the last whole iteration; the caller
    // saves them and lets the signal end the process.
    PyErr_Clear();
    PyErr_SetObject(terminatedType, py::int_(terminated).ptr());
    throw py::error_already_set();
  }
  if (pythonError) throw py::error_already_set();

  py::list log;
  for (const bpnet::LogEntry& e : result.log) log.append(py::make_tuple(e.iteration, e.error));
  return py::make_tuple(EndingName(result.ending), result.iteration, result.error, result.updates,
                        result.expOverflows, log,
                        ToArray(result.outputs, patterns.count(), net.outputs()), result.LogText());
}

// Many trainings at once (bpnet::TrainMany) without the interpreter lock:
// `sets` the patterns as (inputs, targets) pairs, `runs` per network (net,
// index of its set, iterations, rate, momentum, threshold, report, stop
// margin, check); `threads` as TrainMany takes it. A result per run, as
// Train's tuple.
py::list TrainMany(const py::list& sets, const py::list& runs, int threads) {
  std::vector<bpnet::Patterns> patterns(sets.size());
  std::vector<bpnet::ManyRun> many(runs.size());
  std::vector<bpnet::Network*> nets(runs.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    const py::tuple run = runs[k].cast<py::tuple>();
    bpnet::Network& net = run[0].cast<bpnet::Network&>();
    nets[k] = &net;
    const size_t set = run[1].cast<size_t>();
    bpnet::Patterns& p = patterns.at(set);
    if (p.id.empty()) {
      const py::tuple xy = sets[set].cast<py::tuple>();
      p.inputs = net.inputs();
      p.outputs = net.outputs();
      p.input = ToVector(xy[0].cast<Floats>());
      p.target = ToVector(xy[1].cast<Floats>());
      p.id.assign(p.input.size() / net.inputs(), 0.0f);
    }
    bpnet::ManyRun& m = many[k];
    m.network = &net;
    m.patterns = &p;
    m.options.iterations = run[2].cast<int>();
    m.options.rate = run[3].cast<float>();
    m.options.momentum = run[4].cast<float>();
    m.options.threshold = run[5].cast<float>();
    m.options.report = run[6].cast<int>();
    m.options.stopMargin = run[7].cast<float>();
    m.options.check = run[8].cast<int>();
  }
  std::vector<bpnet::TrainingResult> results;
  WithoutInterpreterLock([&] { results = bpnet::TrainMany(many, threads); });
  py::list out;
  for (size_t k = 0; k < results.size(); ++k) {
    const bpnet::TrainingResult& result = results[k];
    py::list log;
    for (const bpnet::LogEntry& e : result.log) log.append(py::make_tuple(e.iteration, e.error));
    out.append(py::make_tuple(EndingName(result.ending), result.iteration, result.error,
                              result.updates, result.expOverflows, log,
                              ToArray(result.outputs, many[k].patterns->count(), nets[k]->outputs()),
                              result.LogText()));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "bpnet's library calls; use the package bpnet.";
  // Imported on the main thread as a rule; signals reach the interpreter there.
  py::module_ threading = py::module_::import("threading");
  InterruptWatch::mainThread_ =
      threading.attr("main_thread")().attr("ident").cast<unsigned long>();
  terminatedType = PyErr_NewException("bpnet._core.Terminated", PyExc_BaseException, nullptr);
  m.attr("Terminated") = py::handle(terminatedType);
  m.attr("__version__") = bpnet::Version();
  m.attr("MOST_UNITS") = bpnet::kMostUnits;
  m.attr("MOST_OUTPUTS") = bpnet::kMostOutputs;
  m.attr("MOST_PATTERNS") = bpnet::kMostPatterns;
  m.attr("MOST_ITERATIONS") = bpnet::kMostIterations;
  m.attr("MOST_THREADS") = bpnet::kMostThreads;

  // The library's errors as Python's own: a bad argument is a ValueError, a
  // file an OSError, memory a MemoryError, a change to a network that is
  // training a RuntimeError.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const bpnet::Error& e) {
      PyObject* type = PyExc_ValueError;
      switch (e.kind()) {
        case bpnet::ErrorKind::kArgument: type = PyExc_ValueError; break;
        case bpnet::ErrorKind::kFile: type = PyExc_OSError; break;
        case bpnet::ErrorKind::kMemory: type = PyExc_MemoryError; break;
        case bpnet::ErrorKind::kTraining: type = PyExc_RuntimeError; break;
      }
      // (A message names files as the system names them: bytes that are
      // not UTF-8 come back as the str os.fsdecode makes of them.)
      PyObject* message = PyUnicode_DecodeFSDefault(e.what());
      if (message) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
      }
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "not enough memory");
    }
  });

  py::class_<bpnet::Network>(m, "Network")
      .def(py::init<int, int, int>())
      .def(py::init([](int inputs, int hidden, int outputs, const Floats& weights) {
        return bpnet::Network(inputs, hidden, outputs, ToVector(weights));
      }))
      .def_static("load", &bpnet::Network::Load)
      .def("save", &bpnet::Network::Save)
      .def("weights_text", &bpnet::Network::WeightsText)
      .def_property_readonly("inputs", &bpnet::Network::inputs)
      .def_property_readonly("hidden", &bpnet::Network::hidden)
      .def_property_readonly("outputs", &bpnet::Network::outputs)
      .def_property_readonly("iteration", &bpnet::Network::iteration)
      // (A network of its own, not training: what predict works on.)
      .def("copy", [](const bpnet::Network& n) { return bpnet::Network(n); })
      .def("get_weights", [](const bpnet::Network& n) { return ToArray(n.weights(), -1, n.WeightCount()); })
      .def("set_weights", [](bpnet::Network& n, const Floats& w) { n.SetWeights(ToVector(w)); })
      .def("get_changes", [](const bpnet::Network& n) { return ToArray(n.changes(), -1, n.WeightCount()); })
      .def("set_state", [](bpnet::Network& n, const Floats& w, const Floats& c, int iteration) {
        n.SetState(ToVector(w), ToVector(c), iteration);
      })
      .def("train", &Train)
      // (The caller's array read where it is, the outputs made in place.)
      .def("predict", [](const bpnet::Network& n, const Floats& inputs, int threads) {
        if (inputs.size() % n.inputs() != 0) {  // (refused, with the library's words)
          return ToArray(bpnet::Predict(n, ToVector(inputs), threads), -1, 0);
        }
        const py::ssize_t rows = inputs.size() / n.inputs();
        py::array_t<float> out(std::vector<py::ssize_t>{rows, n.outputs()});
        const float* in = inputs.data();
        float* to = out.mutable_data();
        WithoutInterpreterLock([&] { bpnet::Predict(n, in, static_cast<size_t>(rows), to, threads); });
        return out;
      });

  m.def("train_many", &TrainMany);
  m.def("read_patterns", [](const std::string& path, int inputs, int outputs, int most) {
    const bpnet::Patterns p = bpnet::ReadPatterns(path, inputs, outputs, most);
    return py::make_tuple(ToArray(p.input, p.count(), inputs), ToArray(p.target, p.count(), outputs),
                          ToArray(p.id, -1, p.count()));
  });
  m.def("results_text", [](const Floats& outputs, const Floats& ids, int nOutputs) {
    return bpnet::ResultsText(ToVector(outputs), ToVector(ids), nOutputs);
  });
  m.def("write_text_file", &bpnet::WriteTextFile);
  // A run file's records as dicts, their file names as bytes (as the file
  // has them, whatever their encoding).
  py::class_<bpnet::RunFileReader>(m, "RunFileReader")
      .def(py::init<const std::string&, bool>())
      .def_property_readonly("count", &bpnet::RunFileReader::count)
      .def("next", [](bpnet::RunFileReader& reader) -> py::object {
        bpnet::Run r;
        if (!reader.Next(r)) return py::none();
        py::dict d;
        d["results"] = py::bytes(r.results);
        d["error_log"] = py::bytes(r.errorLog);
        d["patterns"] = py::bytes(r.patterns);
        d["weights"] = py::bytes(r.weights);
        d["weights_out"] = py::bytes(r.weightsOut);
        d["pattern_count"] = r.patternCount;
        d["iterations"] = r.iterations;
        d["inputs"] = r.inputs;
        d["hidden"] = r.hidden;
        d["outputs"] = r.outputs;
        d["rate"] = r.rate;
        d["momentum"] = r.momentum;
        return std::move(d);
      });
  py::class_<bpnet::ErrorLogFile>(m, "ErrorLogFile")
      .def(py::init<const std::string&>())
      // As an on_report callback: the lines that are due, and go on.
      .def("report", [](bpnet::ErrorLogFile& log, int q, float error, bool logged) {
        if (logged) log.Report({q, error});
        return true;
      })
      .def("close", [](bpnet::ErrorLogFile& log, int iteration, float error, float margin) {
        bpnet::TrainingResult result;
        result.ending = margin > 0 ? bpnet::Ending::kMargin : bpnet::Ending::kLimit;
        result.stopMargin = margin;
        result.iteration = iteration;
        result.error = error;
        log.Close(result);
      })
      .def("abandon", &bpnet::ErrorLogFile::Abandon);
  // (The names where the weights went, as bytes: made from the run file's.)
  m.def("save_run_weights", [](const bpnet::Network& n, const std::string& path) {
    return py::bytes(bpnet::SaveRunWeights(n, path));
  });
  m.def("rescue_run_weights", [](const bpnet::Network& n, const std::string& weightsOut) {
    return py::bytes(bpnet::RescueRunWeights(n, weightsOut));
  });
  m.def("save_interrupted_weights", [](const bpnet::Network& n, const std::string& weightsOut) {
    return py::bytes(bpnet::SaveInterruptedWeights(n, weightsOut));
  });
  m.def("check_outputs_are_not_inputs", [](const py::dict& r, const std::string& runFile) {
    bpnet::Run run;
    run.results = r["results"].cast<std::string>();
    run.errorLog = r["error_log"].cast<std::string>();
    run.patterns = r["patterns"].cast<std::string>();
    run.weights = r["weights"].cast<std::string>();
    run.weightsOut = r["weights_out"].cast<std::string>();
    bpnet::CheckOutputsAreNotInputs(run, runFile);
  });
}
