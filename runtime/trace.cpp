#include "runtime/trace.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <utility>

#include "runtime/task_manager.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace KARVEL {

std::vector<std::string> timer_names;
std::vector<std::array<float, 3>> timer_colors;
thread_local std::unique_ptr<ThreadTrace> thread_trace;
std::mutex trace_mutex;

namespace {

// Records in existence, on any thread. While there are none, no thread has
// one, and nothing needs to look at thread_trace: the first use of a
// thread_local with a destructor on a thread registers that destructor, which
// takes memory, and the C library ends the process when it cannot have it. An
// untraced program, the module's, never pays that risk. A thread counts its
// own records before it can own one, so it always sees them: relaxed is
// enough.
std::atomic<long> records{0};

// Room for this many events is reserved up front, so that recording an event
// does not reallocate in the middle of the code being timed.
constexpr std::size_t kReservedEvents = 1'000'000;

// The standard Paje event definitions 0 to 17, then the container types main
// and thds and the state type thdstate, and the root container a9. Fixed text;
// the trailing spaces and tabs belong to it.
constexpr char kPajeHeader[] =
    "\n"
    "%EventDef PajeDefineContainerType 0 \n"
    "%       Alias string \n"
    "%       Type string \n"
    "%       Name string \n"
    "%EndEventDef \n"
    "%EventDef PajeDefineVariableType 1 \n"
    "%       Alias string \n"
    "%       Type string \n"
    "%       Name string \n"
    "%       Color color \n"
    "%EndEventDef \n"
    "%EventDef PajeDefineStateType 2 \n"
    "%       Alias string \n"
    "%       Type string \n"
    "%       Name string \n"
    "%EndEventDef \n"
    "%EventDef PajeDefineEventType 3 \n"
    "%       Alias string \n"
    "%       Type string \n"
    "%       Name string \n"
    "%       Color color \n"
    "%EndEventDef \n"
    "%EventDef PajeDefineLinkType 4 \n"
    "%       Alias string \n"
    "%       Type string \n"
    "%       StartContainerType string \n"
    "%       EndContainerType string \n"
    "%       Name string \n"
    "%EndEventDef \n"
    "%EventDef PajeDefineEntityValue 5 \n"
    "%       Alias string \n"
    "%       Type string \n"
    "%       Name string \n"
    "%       Color color \n"
    "%EndEventDef \n"
    "%EventDef PajeCreateContainer 6 \n"
    "%       Time date \n"
    "%       Alias string \n"
    "%       Type string \n"
    "%       Container string \n"
    "%       Name string \n"
    "%EndEventDef \n"
    "%EventDef PajeDestroyContainer 7 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Name string \n"
    "%EndEventDef \n"
    "%EventDef PajeSetVariable 8 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Container string \n"
    "%       Value double \n"
    "%EndEventDef\n"
    "%EventDef PajeAddVariable 9 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Container string \n"
    "%       Value double \n"
    "%EndEventDef\n"
    "%EventDef PajeSubVariable 10 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Container string \n"
    "%       Value double \n"
    "%EndEventDef\n"
    "%EventDef PajeSetState 11 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Container string \n"
    "%       Value string \n"
    "%EndEventDef\n"
    "%EventDef PajePushState 12 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Container string \n"
    "%       Value string \n"
    "%       Id string \n"
    "%EndEventDef\n"
    "%EventDef PajePopState 13 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Container string \n"
    "%EndEventDef\n"
    "%EventDef PajeResetState 14 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Container string \n"
    "%EndEventDef\n"
    "%EventDef PajeStartLink 15 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Container string \n"
    "%       Value string \n"
    "%       StartContainer string \n"
    "%       Key string \n"
    "%EndEventDef\n"
    "%EventDef PajeEndLink 16 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Container string \n"
    "%       Value string \n"
    "%       EndContainer string \n"
    "%       Key string \n"
    "%EndEventDef\n"
    "%EventDef PajeNewEvent 17 \n"
    "%       Time date \n"
    "%       Type string \n"
    "%       Container string \n"
    "%       Value string \n"
    "%EndEventDef\n"
    "\n"
    "\n"
    "0\tmain\t0\t\"Task Manager\"\n"
    "0\tthds\tmain\t\"Thread\"\n"
    "2\tthdstate \tthds\t\"Task\"\n"
    "6\t0\ta9\tmain\t0\t\"Paje\"\n";

// A raw counter read is one instruction; ticks become milliseconds only when
// the trace is written. Elsewhere steady-clock ticks stand in for the counter.
std::uint64_t ReadTimeStampCounter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

std::int64_t SteadyClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RecordEvent(int timer, int stop) {
  if (ThreadTrace* const record = ThisThreadsTrace()) {
    record->events.push_back({ReadTimeStampCounter(), timer, stop});
  }
}

}  // namespace

ThreadTrace::ThreadTrace(std::string file_name) : file_name(std::move(file_name)) {
  records.fetch_add(1, std::memory_order_relaxed);
  if (events.capacity() < kReservedEvents) events.reserve(kReservedEvents);
  start_tsc = ReadTimeStampCounter();
  start_ns = SteadyClockNanoseconds();
}

ThreadTrace::ThreadTrace(ThreadTrace&& other) noexcept
    : start_tsc(other.start_tsc),
      start_ns(other.start_ns),
      events(std::move(other.events)),
      children(std::move(other.children)),
      file_name(std::move(other.file_name)) {
  records.fetch_add(1, std::memory_order_relaxed);
  // A moved-from std::string need not be empty, and the shell must stay
  // silent.
  other.file_name.clear();
}

// Members go after the output, in reverse order of declaration: file name,
// children (each writing nothing, having no name), events.
ThreadTrace::~ThreadTrace() {
  records.fetch_sub(1, std::memory_order_relaxed);
  // Workers still running hand their records over to this one as they stop;
  // a starter that never stopped them (they would otherwise be stopped at
  // exit, after this thread's records are gone) stops them now, so that its
  // children are complete and nobody writes into freed memory.
  StopWorkersTracedBy(this);
  if (file_name.empty()) return;
  // Both stamps close the record's life: their ratio to the start stamps is
  // what converts counter ticks to milliseconds.
  const std::int64_t end_ns = SteadyClockNanoseconds();
  const std::uint64_t end_tsc = ReadTimeStampCounter();
  const std::int64_t total_us = (end_ns - start_ns) / 1000;
  std::cout << "total time = " << total_us << " microsec" << std::endl;
  std::cout << "write pajefile '" << file_name << "'" << std::endl;
  // A file that cannot be opened loses the trace silently: a destructor has no
  // one to report to. The lines are written unflushed; closing the file at the
  // end of this scope flushes them once.
  std::ofstream file(file_name);
  WritePajeTrace(file, *this, total_us, end_tsc);
}

int DefineTimer(const std::string& name, float red, float green, float blue) {
  timer_names.push_back(name);
  timer_colors.push_back({red, green, blue});
  return static_cast<int>(timer_names.size()) - 1;
}

ThreadTrace* ThisThreadsTrace() { return records.load(std::memory_order_relaxed) == 0 ? nullptr : thread_trace.get(); }

void StartTimer(int timer) { RecordEvent(timer, 0); }

void StopTimer(int timer) { RecordEvent(timer, 1); }

void BeginWorkerTrace(ThreadTrace* parent) {
  if (parent) thread_trace = std::make_unique<ThreadTrace>(std::string());
}

void EndWorkerTrace(ThreadTrace* parent) {
  if (!parent) return;
  // Move out before locking, so the lock covers only the append; the shell
  // left in the slot dies silently with the thread.
  ThreadTrace handed_over(std::move(*thread_trace));
  std::lock_guard<std::mutex> lock(trace_mutex);
  parent->children.push_back(std::move(handed_over));
}

// Every record's events are timed from the named record's start, so all threads
// share one time axis. The stream's default formats give integers in decimal
// and times and colours as %g with six significant digits.
void WritePajeTrace(std::ostream& out, const ThreadTrace& record, std::int64_t total_us, std::uint64_t end_tsc) {
  out << kPajeHeader;
  const std::size_t threads = record.children.size() + 1;
  for (std::size_t i = 0; i < threads; ++i) {
    out << "6 0 th" << i << " thds a9 \"Thread " << i << "\"" << '\n';
  }
  for (std::size_t j = 0; j < timer_names.size(); ++j) {
    const std::array<float, 3>& color = timer_colors[j];
    out << "5 timer" << j << " thdstate \"" << timer_names[j] << "\"  \"" << color[0] << " " << color[1] << " "
        << color[2] << "\"" << '\n';
  }
  const double ms_per_tick = (static_cast<double>(total_us) * 0.001) / static_cast<double>(end_tsc - record.start_tsc);
  for (std::size_t i = 0; i < threads; ++i) {
    const ThreadTrace& traced = i == 0 ? record : record.children[i - 1];
    for (const TraceEvent& event : traced.events) {
      const double t = static_cast<double>(event.tsc - record.start_tsc) * ms_per_tick;
      if (event.stop == 0) {
        out << 12 << " " << t << " thdstate th" << i << " "
            << "timer" << event.timer << " idx " << '\n';
      } else {
        out << 13 << " " << t << " thdstate th" << i << " " << '\n';
      }
    }
  }
}

}  // namespace KARVEL
