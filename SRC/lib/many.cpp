#include "lib/many.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <thread>
#include <tuple>

#include "fast/many_lanes.h"
#include "net/arrays.h"
#include "sys/cpu.h"

namespace bpnet::detail {

namespace {

bool LanesTake(const ManyRun& run) {
  return ManyRunInLane(run.nPat, run.nIn, run.nHid, run.nOut, run.options);
}

// A run through TrainIterations on arrays of its own, its log kept.
class LogHooks : public TrainingHooks {
 public:
  LogHooks(std::vector<bpnet::LogEntry>& log, const std::function<bool()>& stop)
      : log_(log), stop_(stop) {}
  void ExpOverflowed(int, uint64_t) override {}
  bpnet::Next Updated(int) override {
    return stop_ && stop_() ? bpnet::Next::kStop : bpnet::Next::kGoOn;
  }
  bool Reported(int q, float error, bool scheduled) override {
    if (scheduled) log_.push_back({q, error});
    return true;
  }

 private:
  std::vector<bpnet::LogEntry>& log_;
  const std::function<bool()>& stop_;
};

void TrainAlone(ManyRun& run, const std::function<bool()>& stop) {
  Network net;
  if (!NetworkTryAllocate(net, run.nPat, run.nIn, run.nHid, run.nOut)) throw std::bad_alloc();
  struct Release {
    Network& net;
    ~Release() { NetworkFree(net); }
  } release{net};
  WeightRowsFromFlat(net, run.weights.data(), run.changes.data());
  for (int p = 0; p < run.nPat; ++p) {
    std::memcpy(net.out0[p], run.input + static_cast<size_t>(p) * run.nIn, run.nIn * sizeof(float));
    std::memcpy(net.target[p], run.target + static_cast<size_t>(p) * run.nOut,
                run.nOut * sizeof(float));
    net.PatternID[p] = run.ids ? run.ids[p] : 0.0f;
  }
  LogHooks hooks(run.log, stop);
  run.outcome = TrainIterations(net, run.options, run.first, hooks);
  WeightRowsToFlat(net, run.weights.data(), run.changes.data());
  run.outputs.resize(static_cast<size_t>(run.nPat) * run.nOut);
  for (int p = 0; p < run.nPat; ++p)
    std::memcpy(&run.outputs[static_cast<size_t>(p) * run.nOut], net.out2[p], run.nOut * sizeof(float));
}

// A lane's run: where it has got to.
struct Lane {
  ManyRun* run = nullptr;
  int q = 0;    // the iteration the pack runs next
  int end = 0;  // first + iterations
  // Iterations to the next one whose number the report interval and the
  // check interval divide (0: this one), counted down rather than divided.
  int toReport = 0, toCheck = 0;
};

// Runs of one shape through one pack, each lane taking the next waiting run
// when its own ends.
// (Packs of one shape on several threads share `taken`, the count of its
// runs given to lanes so far.)
void TrainPack(const std::vector<ManyRun*>& runs, std::atomic<size_t>& taken,
               const std::function<bool()>& stop) {
  const ManyRun& shape = *runs.front();
  LanePack pack;
  LanePackMake(pack, shape.nPat, shape.nIn, shape.nHid, shape.nOut);
  std::vector<Lane> lanes(pack.lanes);
  int active = 0;
  bool stopping = false;  // no run is begun after a stop
  auto take = [&](int l) {
    Lane& lane = lanes[l];
    const size_t next = stopping ? runs.size() : taken.fetch_add(1, std::memory_order_relaxed);
    if (next >= runs.size()) {
      if (lane.run) LanePackClear(pack, l);
      lane.run = nullptr;
      return;
    }
    ManyRun& run = *runs[next];
    LanePackLoad(pack, l, run.weights.data(), run.changes.data(), run.input, run.target,
                 run.options.rate, run.options.momentum);
    lane.run = &run;
    lane.q = run.first;
    lane.end = run.first + run.options.iterations;
    const int check = run.options.check != 0 ? run.options.check : run.options.report;
    lane.toReport = (run.options.report - run.first % run.options.report) % run.options.report;
    lane.toCheck = (check - run.first % check) % check;
    ++active;
  };
  for (int l = 0; l < pack.lanes; ++l) take(l);

  while (active > 0) {
    LanePackIteration(pack);
    stopping = stopping || (stop && stop());
    for (int l = 0; l < pack.lanes; ++l) {
      Lane& lane = lanes[l];
      if (!lane.run) continue;
      ManyRun& run = *lane.run;
      TrainingOutcome& outcome = run.outcome;
      const bpnet::TrainingOptions& options = run.options;
      const int q = lane.q;
      ++outcome.updates;
      outcome.expOverflows += pack.expOverflows[l];
      // The loop's rules of TrainIterations, in its order.
      bool ended = true;
      if (!pack.finite[l]) {
        outcome.ending = bpnet::Ending::kOverflow;
      } else if (stopping) {
        outcome.ending = bpnet::Ending::kStopped;  // before the iteration's report step
      } else {
        ended = false;
        const bool scheduled = lane.toReport == 0, checked = lane.toCheck == 0;
        lane.toReport = scheduled ? options.report - 1 : lane.toReport - 1;
        lane.toCheck = checked ? (options.check != 0 ? options.check : options.report) - 1
                               : lane.toCheck - 1;
        if (scheduled || checked) {
          const float error = LaneError(pack, l);
          if (!std::isfinite(error)) {
            outcome.ending = bpnet::Ending::kOverflow;
            ended = true;
          } else {
            if (scheduled) run.log.push_back({q, error});
            if (checked) {
              if (error < options.threshold) {
                outcome.ending = bpnet::Ending::kThreshold;
                ended = true;
              } else if (options.stopMargin > 0 && LaneWithinMargin(pack, l, options.stopMargin)) {
                outcome.ending = bpnet::Ending::kMargin;
                ended = true;
              }
            }
          }
        }
        if (!ended && q + 1 == lane.end) {
          outcome.ending = bpnet::Ending::kLimit;
          ended = true;
        }
      }
      if (!ended) {
        lane.q = q + 1;
        continue;
      }
      outcome.q = outcome.ending == bpnet::Ending::kLimit ? lane.end : q;
      LanePackStore(pack, l, run.weights.data(), run.changes.data());
      run.outputs.resize(static_cast<size_t>(run.nPat) * run.nOut);
      LaneOutputs(pack, l, run.outputs.data());
      if (outcome.ending != bpnet::Ending::kOverflow) {
        outcome.error = LaneError(pack, l);
        if (!std::isfinite(outcome.error)) outcome.ending = bpnet::Ending::kOverflow;
      }
      --active;
      take(l);
    }
  }
}

// The runs of a shape that no lane took (a stop came first): stopped before
// their first update.
void NotBegunStopped(const std::vector<ManyRun*>& shape, size_t taken) {
  for (size_t k = taken; k < shape.size(); ++k) {
    shape[k]->outcome.ending = bpnet::Ending::kStopped;
    shape[k]->outcome.q = shape[k]->first;
  }
}

}  // namespace

bool ManyRunInLane(int nPat, int nIn, int nHid, int nOut, const bpnet::TrainingOptions& options) {
  const double work = static_cast<double>(nPat) * (nHid * (nIn + 1.0) + nOut * (nHid + 1.0));
  return options.update == bpnet::Update::kBatch && options.iterations > 0 &&
         work <= ManyLanesMostWork();
}

void TrainManyRuns(std::vector<ManyRun>& runs, int threads, const std::function<bool()>& stop) {
  // The runs the lanes take, by shape, in the order given.
  std::map<std::tuple<int, int, int, int>, std::vector<ManyRun*>> packs;
  for (ManyRun& run : runs) {
    run.outcome = TrainingOutcome();
    run.log.clear();
    if (!LanesTake(run)) {
      TrainAlone(run, stop);
      continue;
    }
    packs[std::make_tuple(run.nPat, run.nIn, run.nHid, run.nOut)].push_back(&run);
  }
  if (threads == 0) threads = CpusAllowed();
  for (auto& pack : packs) {
    const std::vector<ManyRun*>& shape = pack.second;
    if (stop && stop()) {
      NotBegunStopped(shape, 0);
      continue;
    }
    std::atomic<size_t> taken{0};
    // A pack per thread while each has a lane's worth of runs at least.
    const size_t lanes = ManyLanesLanes();
    const int workers = static_cast<int>(std::min<size_t>(threads, (shape.size() + lanes - 1) / lanes));
    if (workers <= 1) {
      TrainPack(shape, taken, stop);
      NotBegunStopped(shape, taken.load(std::memory_order_relaxed));
      continue;
    }
    std::vector<std::thread> pool;
    std::vector<std::exception_ptr> failed(workers);
    for (int t = 1; t < workers; ++t) {
      pool.emplace_back([&, t] {
        try {
          TrainPack(shape, taken, stop);
        } catch (...) {
          failed[t] = std::current_exception();
          taken.store(shape.size(), std::memory_order_relaxed);  // the others take no more
        }
      });
    }
    try {
      TrainPack(shape, taken, stop);
    } catch (...) {
      failed[0] = std::current_exception();
      taken.store(shape.size(), std::memory_order_relaxed);
    }
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& e : failed)
      if (e) std::rethrow_exception(e);
    NotBegunStopped(shape, taken.load(std::memory_order_relaxed));
  }
}

}  // namespace bpnet::detail
