#include "runtime/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "runtime/task_manager.h"

namespace KARVEL {
namespace {

// The header, built from the table of the standard Paje event definitions
// rather than copied, so that a slip in either shows up as a difference.
std::string ExpectedHeader() {
  struct Definition {
    const char* name;
    std::vector<const char*> fields;
  };
  const Definition definitions[] = {
      {"PajeDefineContainerType", {"Alias string", "Type string", "Name string"}},
      {"PajeDefineVariableType", {"Alias string", "Type string", "Name string", "Color color"}},
      {"PajeDefineStateType", {"Alias string", "Type string", "Name string"}},
      {"PajeDefineEventType", {"Alias string", "Type string", "Name string", "Color color"}},
      {"PajeDefineLinkType",
       {"Alias string", "Type string", "StartContainerType string", "EndContainerType string", "Name string"}},
      {"PajeDefineEntityValue", {"Alias string", "Type string", "Name string", "Color color"}},
      {"PajeCreateContainer", {"Time date", "Alias string", "Type string", "Container string", "Name string"}},
      {"PajeDestroyContainer", {"Time date", "Type string", "Name string"}},
      {"PajeSetVariable", {"Time date", "Type string", "Container string", "Value double"}},
      {"PajeAddVariable", {"Time date", "Type string", "Container string", "Value double"}},
      {"PajeSubVariable", {"Time date", "Type string", "Container string", "Value double"}},
      {"PajeSetState", {"Time date", "Type string", "Container string", "Value string"}},
      {"PajePushState", {"Time date", "Type string", "Container string", "Value string", "Id string"}},
      {"PajePopState", {"Time date", "Type string", "Container string"}},
      {"PajeResetState", {"Time date", "Type string", "Container string"}},
      {"PajeStartLink",
       {"Time date", "Type string", "Container string", "Value string", "StartContainer string", "Key string"}},
      {"PajeEndLink",
       {"Time date", "Type string", "Container string", "Value string", "EndContainer string", "Key string"}},
      {"PajeNewEvent", {"Time date", "Type string", "Container string", "Value string"}},
  };
  std::string header = "\n";
  int d = 0;
  for (const Definition& definition : definitions) {
    header += "%EventDef " + std::string(definition.name) + " " + std::to_string(d) + " \n";
    for (const char* field : definition.fields) header += "%       " + std::string(field) + " \n";
    header += d <= 7 ? "%EndEventDef \n" : "%EndEventDef\n";
    ++d;
  }
  header += "\n\n";
  header += "0\tmain\t0\t\"Task Manager\"\n";
  header += "0\tthds\tmain\t\"Thread\"\n";
  header += "2\tthdstate \tthds\t\"Task\"\n";
  header += "6\t0\ta9\tmain\t0\t\"Paje\"\n";
  return header;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Sends std::cout to a string for the life of the object.
class CapturedStdout {
 public:
  CapturedStdout() : saved_(std::cout.rdbuf(captured_.rdbuf())) {}
  ~CapturedStdout() { std::cout.rdbuf(saved_); }
  std::string Text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::streambuf* saved_;
};

// Timer tables are process-wide: every test starts and ends with none, and
// the test thread ends each test without a record.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override { ClearTimers(); }
  void TearDown() override {
    StopWorkerThreads();
    thread_trace.reset();
    ClearTimers();
    std::remove(path_.c_str());
  }

  static void ClearTimers() {
    timer_names.clear();
    timer_colors.clear();
  }

  const std::string path_ = ::testing::TempDir() + "vorn_trace_" + std::to_string(::getpid()) + ".trace";
};

TEST_F(Trace, HeaderIsTheStandardDefinitionsAndContainerTypes) {
  EXPECT_EQ(ExpectedHeader().size(), 2528u);

  ThreadTrace record("");
  std::ostringstream out;
  WritePajeTrace(out, record, 10, record.start_tsc + 10);
  EXPECT_EQ(out.str(), ExpectedHeader() + "6 0 th0 thds a9 \"Thread 0\"\n");
}

TEST_F(Trace, NamedRecordPrintsTotalTimeAndWritesItsFile) {
  std::string printed;
  {
    CapturedStdout capture;
    {
      ThreadTrace record(path_);
    }
    printed = capture.Text();
  }
  const std::regex expected("total time = [0-9]+ microsec\nwrite pajefile '" + path_ + "'\n");
  EXPECT_TRUE(std::regex_match(printed, expected)) << printed;
  EXPECT_EQ(ReadFile(path_), ExpectedHeader() + "6 0 th0 thds a9 \"Thread 0\"\n");
}

TEST_F(Trace, WriterTimesEveryEventFromTheNamedRecordsStart) {
  EXPECT_EQ(DefineTimer("work", 1.0f, 0.0f, 0.5f), 0);
  EXPECT_EQ(DefineTimer("wait", 0.123456789f, 0.75f, 1.0f), 1);

  // 4 us over 4000 ticks: one tick is 1e-6 ms.
  const std::uint64_t start = 1'000'000;
  ThreadTrace record("");
  record.start_tsc = start;
  record.events = {{start, 0, 0}, {start + 2'500'000, 0, 1}};
  record.children.emplace_back("");
  record.children.emplace_back("");
  // A child's own start is ignored: its events count from the parent's.
  record.children[1].start_tsc = 42;
  record.children[1].events = {{start + 10, 1, 0}, {start + 1'234'567, 1, 7}};
  std::ostringstream out;
  WritePajeTrace(out, record, 4, start + 4000);

  EXPECT_EQ(out.str(), ExpectedHeader() +
                           "6 0 th0 thds a9 \"Thread 0\"\n"
                           "6 0 th1 thds a9 \"Thread 1\"\n"
                           "6 0 th2 thds a9 \"Thread 2\"\n"
                           "5 timer0 thdstate \"work\"  \"1 0 0.5\"\n"
                           "5 timer1 thdstate \"wait\"  \"0.123457 0.75 1\"\n"
                           "12 0 thdstate th0 timer0 idx \n"
                           "13 2.5 thdstate th0 \n"
                           "12 1e-05 thdstate th2 timer1 idx \n"
                           "13 1.23457 thdstate th2 \n");
}

TEST_F(Trace, UnnamedRecordsAndMovedFromShellsStaySilent) {
  std::string printed;
  {
    CapturedStdout capture;
    {
      ThreadTrace unnamed("");
      unnamed.events.push_back({unnamed.start_tsc, 0, 0});
      unnamed.children.emplace_back("");
    }
    auto named = std::make_unique<ThreadTrace>(path_);
    ThreadTrace taken(std::move(*named));
    EXPECT_EQ(named->file_name, "");
    EXPECT_EQ(named->start_tsc, taken.start_tsc);
    named.reset();
    EXPECT_EQ(capture.Text(), "");
    EXPECT_FALSE(std::ifstream(path_).is_open());
  }
}

TEST_F(Trace, TracedStarterCollectsOneRecordPerWorker) {
  const int timer = DefineTimer("task", 0.0f, 1.0f, 0.0f);
  // Without a record, timing is a no-op.
  StartTimer(timer);
  StopTimer(timer);

  thread_trace = std::make_unique<ThreadTrace>(std::string());
  num_threads = 2;
  std::string printed;
  {
    CapturedStdout capture;
    StartWorkerThreads();
    for (int round = 0; round < 20; ++round) {
      RunTasks([timer](int, int) {
        StartTimer(timer);
        StopTimer(timer);
      });
    }
    StopWorkerThreads();
    printed = capture.Text();
  }

  // Each task timed itself on whichever thread ran it: the caller or a worker.
  ASSERT_EQ(thread_trace->children.size(), 2u);
  size_t events = thread_trace->events.size();
  for (const ThreadTrace& child : thread_trace->children) {
    EXPECT_EQ(child.file_name, "");
    events += child.events.size();
  }
  EXPECT_EQ(events, 2u * 2 * 20);
  EXPECT_EQ(printed, "");
}

// A traced starter that never stops its workers: its record, a thread_local,
// is destroyed at exit before the workers would be stopped, so it must stop
// them itself and write all three threads, never take a record into freed
// memory (AddressSanitizer would end the child with a report).
TEST_F(Trace, NamedStarterLeavingWorkersRunningAtExitWritesEveryThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the statement in a new process of this binary,
  // whose path_ names its own process id.
  const std::string path = ::testing::TempDir() + "vorn_trace_at_exit.trace";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        const int timer = DefineTimer("task", 1.0f, 0.0f, 0.0f);
        thread_trace = std::make_unique<ThreadTrace>(path);
        num_threads = 2;
        StartWorkerThreads();
        for (int round = 0; round < 20; ++round) {
          RunTasks([timer](int, int) {
            StartTimer(timer);
            StopTimer(timer);
          });
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("6 0 th2 thds a9 \"Thread 2\""), std::string::npos) << text.substr(0, 200);
  EXPECT_EQ(text.find("th3"), std::string::npos);
  std::remove(path.c_str());
}

// A trace with timers, events and two children must be readable by pj_dump,
// the reference reader of the format (Debian's pajeng).
TEST_F(Trace, PajeDumpReadsTheFile) {
  if (std::system("command -v pj_dump > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "pj_dump is not installed";
  }
  const int work = DefineTimer("work", 1.0f, 0.0f, 0.0f);
  const int wait = DefineTimer("wait", 0.0f, 0.0f, 1.0f);
  {
    CapturedStdout capture;
    thread_trace = std::make_unique<ThreadTrace>(path_);
    ThreadTrace& record = *thread_trace;
    for (int k = 0; k < 2; ++k) {
      record.children.emplace_back("");
      const std::uint64_t t = record.start_tsc + 100 * k;
      record.children.back().events = {{t + 10, work, 0}, {t + 20, wait, 0}, {t + 30, wait, 1}, {t + 40, work, 1}};
    }
    StartTimer(work);
    StopTimer(work);
    thread_trace.reset();
  }
  // pj_dump reports some parse errors on stderr only, with status 0.
  const std::string dump = path_ + ".dump";
  const std::string errors = path_ + ".errors";
  const std::string command = "pj_dump " + path_ + " > " + dump + " 2> " + errors;
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadFile(errors), "");
  // One state per push: two of each child, one of the record's own thread.
  std::istringstream lines(ReadFile(dump));
  int states = 0;
  int threads = 0;
  for (std::string line; std::getline(lines, line);) {
    states += line.rfind("State, Thread ", 0) == 0;
    threads += line.rfind("Container, Paje, Thread, ", 0) == 0;
  }
  EXPECT_EQ(states, 5) << ReadFile(dump);
  EXPECT_EQ(threads, 3) << ReadFile(dump);
  std::remove(dump.c_str());
  std::remove(errors.c_str());
}

}  // namespace
}  // namespace KARVEL
