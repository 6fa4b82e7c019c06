#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "bpnet/bpnet.h"
#include "xor_library.h"

namespace {

// A folder of the test's own, removed with what is in it: two suites run at
// once (or two users) never share a file name.
class ScratchFolder {
 public:
  ScratchFolder() {
#ifdef _WIN32
    std::random_device random;
    do {
      path_ = std::filesystem::temp_directory_path() /
              ("bpnet_library_" + std::to_string(random()) + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
#else
    std::string name = ::testing::TempDir() + "bpnet_library_XXXXXX";
    if (mkdtemp(&name[0]) == nullptr) throw std::runtime_error("no scratch folder: " + name);
    path_ = name;
#endif
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

TEST(LibraryTrain, XorAsTheProgramTrainsIt) {
  // bpnet's own run of examples/xor: the threshold reached at iteration 400.
  bpnet::Network net = XorNetwork();
  const bpnet::TrainingResult r = bpnet::Train(net, XorPatterns(), Options(1000));
  EXPECT_EQ(r.ending, bpnet::Ending::kThreshold);
  EXPECT_EQ(r.iteration, 400);
  // Iterations count from 0, so a run that ends at iteration 400 has made the updates 0 to 400,
  // which are 401.
  EXPECT_EQ(r.updates, 401);
  EXPECT_EQ(net.iteration(), 401);
  // One entry for each report step: 0, 100, 200, 300 and 400.
  ASSERT_EQ(r.log.size(), 5u);
  EXPECT_EQ(bpnet::ResultsText(r.outputs, XorPatterns().id, 1),
            "0    0.065177  1     \n1    0.941454  2     \n"
            "2    0.941450  3     \n3    0.061319  4     \n");
  EXPECT_EQ(r.LogText(),
            "0  0.252748\n100  0.249964\n200  0.249789\n300  0.237677\n400  0.003716\n"
            "\n400  0.003716\n");
}

TEST(LibraryTrain, ContinuedTrainingIsOneLongerTraining) {
  // Report steps every 30 iterations by the network's own count, the
  // momentum carried: 70 + 130 iterations are 200, bit for bit.
  bpnet::Network whole = XorNetwork(), parts = XorNetwork();
  const auto one = bpnet::Train(whole, XorPatterns(), Options(200, 30, 0));
  const auto first = bpnet::Train(parts, XorPatterns(), Options(70, 30, 0));
  const auto second = bpnet::Train(parts, XorPatterns(), Options(130, 30, 0));
  EXPECT_TRUE(SameBits(whole.weights(), parts.weights()));
  EXPECT_TRUE(SameBits(whole.changes(), parts.changes()));
  // A run that uses up its iterations ends one past the last one it ran: 70 + 130 updates are
  // numbers 0 to 199, and the count is 200. A run ended by the threshold gives the number of the
  // iteration that reached it.
  EXPECT_EQ(second.iteration, 200);
  // The first run reports at 0, 30 and 60, the second at 90, 120, 150 and 180, together the seven
  // reports of the single run. A count that began again at 0 in the second call would shift these
  // steps.
  std::vector<bpnet::LogEntry> joined = first.log;
  joined.insert(joined.end(), second.log.begin(), second.log.end());
  ASSERT_EQ(joined.size(), one.log.size());
  for (size_t k = 0; k < joined.size(); ++k) {
    EXPECT_EQ(joined[k].iteration, one.log[k].iteration);
    EXPECT_EQ(std::memcmp(&joined[k].error, &one.log[k].error, sizeof(float)), 0);
  }
  EXPECT_TRUE(SameBits(one.outputs, second.outputs));
}

TEST(LibraryTrain, CallbacksStopAfterTheWholeIteration) {
  bpnet::Network stopped = XorNetwork(), thrown = XorNetwork(), plain = XorNetwork();
  // The callback gets the number of the iteration just finished. The stop at 57 therefore comes
  // with that iteration's update already made, which gives 58 updates.
  const auto r = bpnet::Train(stopped, XorPatterns(), Options(1000), nullptr, [](int q) {
    return q < 57 ? bpnet::Next::kGoOn : bpnet::Next::kStop;
  });
  EXPECT_EQ(r.ending, bpnet::Ending::kStopped);
  EXPECT_EQ(r.iteration, 57);
  EXPECT_EQ(r.updates, 58);
  // The exception passes through Train to the caller, and the network keeps the updates made up to
  // then, the one of iteration 57 included.
  EXPECT_THROW(bpnet::Train(thrown, XorPatterns(), Options(1000), nullptr,
                            [](int q) {
                              if (q == 57) throw std::runtime_error("interrupted");
                              return bpnet::Next::kGoOn;
                            }),
               std::runtime_error);
  // The run to compare with: 58 iterations, 0 to 57, with no callback.
  bpnet::Train(plain, XorPatterns(), Options(58, 1000, 0));
  EXPECT_TRUE(SameBits(stopped.weights(), plain.weights()));
  EXPECT_TRUE(SameBits(thrown.weights(), plain.weights()));
  EXPECT_EQ(thrown.iteration(), 58);

  // A report callback that says no ends the loop at that report.
  bpnet::Network reported = XorNetwork();
  // Reports come at 0, 10, 20 and 30, and 30 is the first for which the condition is false.
  const auto byReport = bpnet::Train(reported, XorPatterns(), Options(1000, 10),
                                     [](const bpnet::Progress& p) { return p.iteration < 30; });
  EXPECT_EQ(byReport.ending, bpnet::Ending::kStopped);
  EXPECT_EQ(byReport.iteration, 30);
}

TEST(LibraryTrain, ThreadCountsGiveTheSameBits) {
  // Large enough for the fast form's threads.
  const int nIn = 30, nHid = 20, nOut = 5, count = 200;
  const std::vector<float> weights = MadeUpWeights(nIn, nHid, nOut);
  const bpnet::Patterns p = MadeUpPatterns(count, nIn, nOut);
  std::vector<float> first;
  for (int threads : {1, 2, 3, 7}) {
    // Training changes the network, so each thread count starts from a new one with the same
    // weights.
    bpnet::Network net(nIn, nHid, nOut, weights);
    bpnet::TrainingOptions o = Options(20, 5, 0);
    o.threads = threads;
    bpnet::Train(net, p, o);
    // The run with one thread sets the weights that the runs with 2, 3 and 7 must repeat.
    if (first.empty()) first = net.weights();
    EXPECT_TRUE(SameBits(net.weights(), first)) << threads << " threads";
  }
}

TEST(LibraryTrain, OverflowEndsTheTrainingAndItsWeightsAreNotSaved) {
  bpnet::Network net(1, 1, 1);
  bpnet::Patterns p;
  p.inputs = p.outputs = 1;
  p.input = {1};
  p.target = {1e30f};
  p.id = {0};
  bpnet::TrainingOptions o = Options(10);
  // With a target of 1e30, a rate this near float's largest value, about 3.4e38, takes the weights
  // out of range in the first update, hence the ending at iteration 0.
  o.rate = 3e38f;
  const auto r = bpnet::Train(net, p, o);
  EXPECT_EQ(r.ending, bpnet::Ending::kOverflow);
  EXPECT_EQ(r.iteration, 0);
  EXPECT_THROW(net.WeightsText(), bpnet::Error);
  EXPECT_THROW(bpnet::Predict(net, {0.5f}), bpnet::Error);
}

TEST(LibraryTrain, PredictGivesTheNextForwardPass) {
  bpnet::Network net = XorNetwork();
  bpnet::Train(net, XorPatterns(), Options(37, 100, 0));
  const std::vector<float> predicted = bpnet::Predict(net, XorPatterns().input);
  // The outputs returned by a single iteration come from the weights before its update, the same
  // weights Predict used. Predicting after this call would use changed weights.
  const auto next = bpnet::Train(net, XorPatterns(), Options(1, 100, 0));
  EXPECT_TRUE(SameBits(predicted, next.outputs));
}

TEST(LibraryTrain, PredictOfManyPatternsIsATrainingsForwardPass) {
  // Past a few patterns Predict runs the fast pass in blocks on a pool of
  // threads (here two blocks and a short one): the bits of a training's
  // first forward pass at every thread count.
  const int nIn = 30, nHid = 20, nOut = 5;
  const bpnet::Patterns p = MadeUpPatterns(9000, nIn, nOut);
  const bpnet::Network net(nIn, nHid, nOut, MadeUpWeights(nIn, nHid, nOut));
  bpnet::Network trained = net;
  const auto first = bpnet::Train(trained, p, Options(1, 100, 0));
  for (int threads : {0, 1, 3}) {
    EXPECT_TRUE(SameBits(bpnet::Predict(net, p.input, threads), first.outputs)) << threads;
  }
  EXPECT_THROW(bpnet::Predict(net, p.input, -1), bpnet::Error);
  // The same from the caller's arrays; bad inputs refused before a write.
  std::vector<float> into(first.outputs.size(), -1.0f);
  bpnet::Predict(net, p.input.data(), 9000, into.data(), 3);
  EXPECT_TRUE(SameBits(into, first.outputs));
  std::vector<float> bad = p.input, untouched(into.size(), -1.0f);
  bad.back() = NAN;
  into = untouched;
  EXPECT_THROW(bpnet::Predict(net, bad.data(), 9000, into.data()), bpnet::Error);
  EXPECT_TRUE(SameBits(into, untouched));
}

TEST(LibraryTrain, CallbacksSeeTheIterationJustDone) {
  // Inside either callback the network is that of the iteration just done:
  // its weights, changes and count, its predictions, its file and a copy.
  // The fast form's threads (30-20-5, 200 patterns, 3 threads) keep the
  // network's state in arrays of their own while they train.
  const int nIn = 30, nHid = 20, nOut = 5;
  const std::vector<float> weights = MadeUpWeights(nIn, nHid, nOut);
  const bpnet::Patterns p = MadeUpPatterns(200, nIn, nOut);
  bpnet::TrainingOptions o = Options(30, 10, 0);
  o.threads = 3;
  bpnet::Network net(nIn, nHid, nOut, weights);
  std::vector<bpnet::Network> seen;
  std::vector<std::vector<float>> predicted;
  std::vector<std::string> saved;
  const auto look = [&](int q) {
    EXPECT_EQ(net.iteration(), q + 1);
    seen.push_back(net);
    predicted.push_back(bpnet::Predict(net, p.input));
    saved.push_back(net.WeightsText());
  };
  bpnet::Train(
      net, p, o, [&](const bpnet::Progress& r) { return look(r.iteration), true; },
      [&](int q) { return q == 14 ? (look(q), bpnet::Next::kGoOn) : bpnet::Next::kGoOn; });
  const std::vector<int> at = {0, 10, 14, 20};
  ASSERT_EQ(seen.size(), at.size());
  for (size_t k = 0; k < at.size(); ++k) {
    bpnet::Network alone(nIn, nHid, nOut, weights);
    bpnet::TrainingOptions part = o;
    part.iterations = at[k] + 1;
    bpnet::Train(alone, p, part);
    EXPECT_TRUE(SameBits(seen[k].weights(), alone.weights())) << "iteration " << at[k];
    EXPECT_TRUE(SameBits(seen[k].changes(), alone.changes())) << "iteration " << at[k];
    EXPECT_EQ(seen[k].iteration(), alone.iteration());
    EXPECT_TRUE(SameBits(predicted[k], bpnet::Predict(alone, p.input))) << "iteration " << at[k];
    EXPECT_EQ(saved[k], alone.WeightsText());
  }
  // A copy made in a callback trains on as the original would.
  bpnet::Train(seen[2], p, Options(15, 10, 0));
  EXPECT_TRUE(SameBits(seen[2].weights(), net.weights()));
  EXPECT_EQ(seen[2].iteration(), net.iteration());
}

TEST(LibraryTrain, ChangesToANetworkThatIsTrainingAreRefused) {
  // From a callback: whatever would change the network under the training
  // (sizes above all: the arrays are those of its sizes) is an Error, and
  // the training goes on unharmed.
  bpnet::Network net = XorNetwork();
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"assigned other sizes", [&] { net = bpnet::Network(5, 7, 3); }},
      {"assigned a copy", [&] { const bpnet::Network other = XorNetwork(); net = other; }},
      {"moved from", [&] { bpnet::Network taken(std::move(net)); }},
      {"moved over", [&] { bpnet::Network other(2, 2, 1); other = std::move(net); }},
      {"new weights", [&] { net.SetWeights(std::vector<float>(9, 0.25f)); }},
      {"a new state", [&] { net.SetState(std::vector<float>(9, 0.25f), std::vector<float>(9, 0.0f), 7); }},
      {"trained again", [&] { bpnet::Train(net, XorPatterns(), Options(10)); }},
  };
  std::vector<std::string> refused;
  const auto r = bpnet::Train(net, XorPatterns(), Options(100, 10, 0), nullptr, [&](int q) {
    if (q == 3) {
      for (const auto& change : changes) {
        try {
          change.second();
        } catch (const bpnet::Error& e) {
          if (e.kind() == bpnet::ErrorKind::kTraining) refused.push_back(change.first);
        }
      }
    }
    return bpnet::Next::kGoOn;
  });
  ASSERT_EQ(refused.size(), changes.size());
  bpnet::Network plain = XorNetwork();
  bpnet::Train(plain, XorPatterns(), Options(100, 10, 0));
  EXPECT_EQ(r.updates, 100);
  EXPECT_EQ(net.inputs() * 100 + net.hidden() * 10 + net.outputs(), 221);
  EXPECT_TRUE(SameBits(net.weights(), plain.weights()));
  // Once the training is over, the network is the caller's again.
  net = bpnet::Network(5, 7, 3);
  EXPECT_EQ(net.WeightCount(), bpnet::Network::WeightCount(5, 7, 3));
}

TEST(LibraryTrain, OneTrainingOfANetworkAtATime) {
  // Trainings of the network from other threads while it trains are
  // refused, not run alongside nor queued: 200 iterations, not 3 x 200.
  bpnet::Network net = XorNetwork();
  int refused = 0;
  const auto r = bpnet::Train(net, XorPatterns(), Options(200, 10, 0), nullptr, [&](int q) {
    if (q == 0) {
      std::vector<std::thread> others;
      for (int k = 0; k < 2; ++k) {
        others.emplace_back([&] {
          try {
            bpnet::Train(net, XorPatterns(), Options(200, 10, 0));
          } catch (const bpnet::Error& e) {
            if (e.kind() == bpnet::ErrorKind::kTraining) ++refused;  // (one at a time: joined below)
          }
        });
        others.back().join();
      }
    }
    return bpnet::Next::kGoOn;
  });
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(r.updates, 200);
  EXPECT_EQ(net.iteration(), 200);
}

#if defined(__linux__) && defined(__GLIBCXX__)
namespace {

int TasksOfThisProcess() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A thread made, joined and gone first: a runtime that starts a thread of
// its own with the process's first one (ThreadSanitizer's) has it running
// before the count.
void FirstThreadMadeAndGone() {
  long tid = 0;
  std::thread([&tid] { tid = syscall(SYS_gettid); }).join();
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  for (int wait = 0; wait < 2000 && access(task.c_str(), F_OK) == 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST(LibraryTrain, AThreadEndedFromACallbackEndsItsTrainingCleanly) {
  // pthread_exit from a callback (as an interpreter ends a daemon thread
  // when it exits) unwinds the training: the callbacks' exceptions don't
  // hold it, the training's threads are joined and the network is free.
  const int nIn = 30, nHid = 20, nOut = 5;
  bpnet::Network net(nIn, nHid, nOut, MadeUpWeights(nIn, nHid, nOut));
  const bpnet::Patterns p = MadeUpPatterns(200, nIn, nOut);
  FirstThreadMadeAndGone();
  const int before = TasksOfThisProcess();
  struct Job {
    bpnet::Network* net;
    const bpnet::Patterns* p;
    bool report;
  };
  for (bool report : {false, true}) {
    Job job{&net, &p, report};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* context) -> void* {
                    Job& j = *static_cast<Job*>(context);
                    bpnet::TrainingOptions o = Options(1000, 10, 0);
                    o.threads = 4;
                    const auto end = [](int q) { if (q == 25) pthread_exit(nullptr); };
                    if (j.report) {
                      bpnet::Train(*j.net, *j.p, o, [&](const bpnet::Progress& r) {
                        return end(r.iteration), true;
                      });
                    } else {
                      bpnet::Train(*j.net, *j.p, o, nullptr,
                                   [&](int q) { return end(q), bpnet::Next::kGoOn; });
                    }
                    return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
  }
  for (int wait = 0; wait < 2000 && TasksOfThisProcess() != before; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(TasksOfThisProcess(), before);
  EXPECT_EQ(bpnet::Train(net, p, Options(5, 10, 0)).updates, 5);
}
#endif

TEST(LibraryTrain, TheLongestTrainingWithAReportEveryIteration) {
  // (The log's room for iterations / report + 2 entries: in 64 bits.)
  bpnet::Network net = XorNetwork();
  const auto r = bpnet::Train(net, XorPatterns(), Options(bpnet::kMostIterations, 1, 0),
                              [](const bpnet::Progress& p) { return p.iteration < 3; });
  EXPECT_EQ(r.ending, bpnet::Ending::kStopped);
  EXPECT_EQ(r.log.size(), 4u);
}

TEST(LibraryErrors, BadArgumentsAreRefusedWithTheirReason) {
  const bpnet::Patterns xor_patterns = XorPatterns();
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"inputs must be 1 to 2147483646, not 0", [] { bpnet::Network(0, 2, 1); }},
      {"hidden units must be 1 to 2147483646, not 2147483647",
       [] { bpnet::Network(2, 2147483647, 1); }},
      {"has 9 weights, not 2", [] { bpnet::Network(2, 2, 1, {1, 2}); }},
      {"weight 1 is not a finite number", [] { bpnet::Network(1, 1, 1, {0, NAN, 0, 0}); }},
      {"don't fit a network of 3 inputs",
       [&] {
         bpnet::Network net(3, 2, 1);
         bpnet::Train(net, xor_patterns, Options(1));
       }},
      {"input 1 of pattern 2 is not a finite number",
       [&] {
         bpnet::Patterns p = xor_patterns;
         p.input[5] = INFINITY;
         bpnet::Network net = XorNetwork();
         bpnet::Train(net, p, Options(1));
       }},
      {"the report interval must be 1 to",
       [&] {
         bpnet::Network net = XorNetwork();
         bpnet::Train(net, xor_patterns, Options(1, 0));
       }},
      {"iterations must be 0 to 2147483647, not -1",
       [&] {
         bpnet::Network net = XorNetwork();
         bpnet::Train(net, xor_patterns, Options(-1));
       }},
      {"iterations must be 0 to 2147483642",
       [&] {
         bpnet::Network net = XorNetwork();
         bpnet::Train(net, xor_patterns, Options(5, 100, 0));
         bpnet::Train(net, xor_patterns, Options(2147483647));
       }},
      {"inputs are not whole patterns of 2",
       [] { bpnet::Predict(XorNetwork(), {1, 2, 3}); }},
      // Many inputs are looked at a block at a time: the first bad one in
      // a later block is named, not a later one in that block.
      {"input 1 of pattern 300 is not a finite number",
       [] {
         std::vector<float> inputs(2 * 400, 0.5f);
         inputs[601] = NAN;
         inputs[700] = INFINITY;
         bpnet::Predict(XorNetwork(), inputs);
       }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "not refused: " << c.what;
    } catch (const bpnet::Error& e) {
      EXPECT_EQ(e.kind(), bpnet::ErrorKind::kArgument);
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
}

TEST(LibraryFiles, WeightsAndPatternsAsTheProgramReadsAndWritesThem) {
  const ScratchFolder folder;
  const std::string weights = folder.File("w.txt"), patterns = folder.File("p.txt");
  XorNetwork().Save(weights);
  std::FILE* f = std::fopen(weights.c_str(), "rb");
  char text[128] = {};
  ASSERT_NE(f, nullptr);
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(text, n), "0.5 -0.4 0.3 0.45 0.6 -0.2 0.7 -0.6 0.1 ");
  EXPECT_TRUE(SameBits(bpnet::Network::Load(weights, 2, 2, 1).weights(), XorNetwork().weights()));

  // CR dropped, the last pattern without its identifier, then a Ctrl-Z.
  f = std::fopen(patterns.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("0 0 0 1\r\n0 1 1 2\r\n1 0 1\x1a 3\n1 1 0 4\n", f);
  std::fclose(f);
  const bpnet::Patterns p = bpnet::ReadPatterns(patterns, 2, 1, 5);
  EXPECT_EQ(p.count(), 3);
  EXPECT_EQ(p.id, (std::vector<float>{1, 2, 0}));

  for (const auto& call : std::vector<std::function<void()>>{
           [&] { bpnet::Network::Load(folder.File("missing.txt"), 2, 2, 1); },
           [&] { bpnet::ReadPatterns(folder.File("missing.txt"), 2, 1); },
           [&] { XorNetwork().Save(folder.File("no/such/folder/w.txt")); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const bpnet::Error& e) {
      EXPECT_EQ(e.kind(), bpnet::ErrorKind::kFile) << e.what();
    }
  }
}
