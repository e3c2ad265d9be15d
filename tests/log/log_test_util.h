// Helpers shared by the log tests: a logger that records what it is asked to
// do, one that holds its writers at a gate, and (from the file tests) a
// scratch directory and whole-file reads.
#ifndef KELU_TESTS_LOG_LOG_TEST_UTIL_H_
#define KELU_TESTS_LOG_LOG_TEST_UTIL_H_

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "file/file_test_util.h"
#include "log/logger.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"

namespace kelu_test {

// A journal of logger calls, shared by several loggers so that their order
// shows: "<name> W <level> <module>: <message>", "<name> flush", "<name> exit",
// "<name> gone".
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

class RecordingLogger : public Kelu::ILogger {
 public:
  RecordingLogger(Journal& journal, const std::string& name, bool result = true,
                  bool throws = false)
      : journal_(journal), name_(name), result_(result), throws_(throws) {}
  ~RecordingLogger() KL_NOTHROW override { journal_.Add(name_ + " gone"); }

  bool Write(const Kelu::CTime&, int32_t level, const Kelu::stringEx& module,
             const Kelu::stringEx& message) override {
    journal_.Add(name_ + " W " + std::to_string(level) + " " + Str(module) + ": " + Str(message));
    if (throws_) throw Kelu::logExp(Kelu::stringEx("RecordingLogger - asked to fail"), 99);
    return result_;
  }
  void Flush() override {
    journal_.Add(name_ + " flush");
    if (throws_) throw Kelu::logExp(Kelu::stringEx("RecordingLogger - asked to fail"), 99);
  }
  void OnLoggingThreadExit() override { journal_.Add(name_ + " exit"); }

 private:
  Journal& journal_;
  std::string name_;
  bool result_;
  bool throws_;
};

inline Kelu::CSharedHandle<Kelu::ILogger> Recorder(Journal& journal, const std::string& name,
                                                   bool result = true, bool throws = false) {
  return Kelu::CSharedHandle<Kelu::ILogger>(new RecordingLogger(journal, name, result, throws));
}

// A logger whose writes wait at a gate until the test opens it; it tells
// when a write has entered, and on which thread.
class GateLogger : public Kelu::ILogger {
 public:
  explicit GateLogger(Journal& journal) : journal_(journal) {}

  bool Write(const Kelu::CTime&, int32_t, const Kelu::stringEx&,
             const Kelu::stringEx& message) override {
    std::unique_lock<std::mutex> guard(mutex_);
    ++entered_;
    writer_ = pthread_self();
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
    journal_.Add("g " + Str(message));
    return true;
  }
  void Flush() override { journal_.Add("g flush"); }

  void WaitEntered(int count) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this, count] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  pthread_t Writer() {
    std::lock_guard<std::mutex> guard(mutex_);
    return writer_;
  }

 private:
  Journal& journal_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
  pthread_t writer_{};
};

// The regular expression of a record's time text.
const char kStampPattern[] =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} UTC[+-][0-9]{4}";

}  // namespace kelu_test

#endif  // KELU_TESTS_LOG_LOG_TEST_UTIL_H_
