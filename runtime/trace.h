#ifndef VORN_RUNTIME_TRACE_H
#define VORN_RUNTIME_TRACE_H

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace KARVEL {

// One timer event: the time-stamp counter at the event, the timer's number
// (an index into timer_names) and whether the timer starts (stop == 0) or stops.
struct TraceEvent {
  std::uint64_t tsc;
  std::int32_t timer;
  std::int32_t stop;
};

// A thread's trace record, owned by its thread_trace slot or, once handed over,
// by the children list of the record of the thread that started it.
//
// A record is touched only by its own thread, except for children, to which the
// workers it started append under trace_mutex as they end; it must not be read
// or destroyed while such workers may still run (StopWorkerThreads joins them).
//
// A record with a non-empty file_name prints its total life time and writes a
// Paje trace of itself and its children when it is destroyed; every other record,
// including each worker's and each moved-from shell, goes silently.
class ThreadTrace {
 public:
  std::uint64_t start_tsc;
  std::int64_t start_ns;
  std::vector<TraceEvent> events;
  std::vector<ThreadTrace> children;
  std::string file_name;

  // The stamps are taken last, so reserving the event list is not timed.
  explicit ThreadTrace(std::string file_name);

  // A moved-from record keeps its stamps but loses its events, children and
  // file name, so it can never write the output a second time.
  ThreadTrace(ThreadTrace&& other) noexcept;

  // Assigning over a named record would have to either drop its output or
  // write it early; records are only ever constructed, moved out and destroyed.
  ThreadTrace& operator=(ThreadTrace&&) = delete;
  ThreadTrace(const ThreadTrace&) = delete;
  ThreadTrace& operator=(const ThreadTrace&) = delete;

  ~ThreadTrace();
};

// Timer tables, indexed by timer number; timer_colors holds red, green, blue.
// Read without a lock by the writer: define timers before tracing starts.
extern std::vector<std::string> timer_names;
extern std::vector<std::array<float, 3>> timer_colors;

// The calling thread's record, if it has one. Workers of a thread that owns a
// record get records of their own (with an empty file name) and hand them over
// to the starter's record when they stop.
extern thread_local std::unique_ptr<ThreadTrace> thread_trace;

// The calling thread's record, or null; unlike thread_trace itself, safe on a
// thread that has never had one, whatever memory is left, as long as no
// thread anywhere has a record (as in the module, which never makes one).
ThreadTrace* ThisThreadsTrace();

// Guards every append to a children list.
extern std::mutex trace_mutex;

// Appends a timer to the tables and returns its number. Not thread-safe.
int DefineTimer(const std::string& name, float red, float green, float blue);

// Record the start or stop of a timer on the calling thread's record; without
// a record they do nothing, so instrumented code costs one test when untraced.
void StartTimer(int timer);
void StopTimer(int timer);

// The worker hooks. parent is the starter's record, or null when the starter is
// not traced, in which case both do nothing. BeginWorkerTrace gives the calling
// worker a record; EndWorkerTrace moves it into parent->children under
// trace_mutex, leaving an empty shell in the worker's slot.
void BeginWorkerTrace(ThreadTrace* parent);
void EndWorkerTrace(ThreadTrace* parent);

// Writes the Paje trace of record and its children to out: header, one
// container per thread (th0 is record's own thread, thK its K-th child), one
// entity value per timer, then each record's events as push and pop lines, all
// timed in milliseconds from record.start_tsc. total_us and end_tsc are the
// record's life in microseconds and the counter at its end, which convert ticks
// to milliseconds; the destructor of a named record passes the real values.
void WritePajeTrace(std::ostream& out, const ThreadTrace& record, std::int64_t total_us, std::uint64_t end_tsc);

}  // namespace KARVEL

#endif
