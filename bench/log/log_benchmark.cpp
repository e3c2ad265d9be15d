// Records per second of a log with one file logger, synchronous and through
// the logging thread, against spdlog writing the same line layout to a file
// (when spdlog is installed), and of the same log writing into a FIFO that
// another thread reads as fast as it can. Each iteration opens a fresh file,
// writes kRecords records and closes the log, so the asynchronous figures
// include draining the queue. The files go to a fresh directory under
// KELU_BENCH_DIR (default /work, a disk rather than tmpfs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/scratch_dir.h"
#include "file/sysfile.h"
#include "log/log.h"
#include "log/logger.h"

#if defined(KELU_HAVE_SPDLOG) && __has_include(<spdlog/spdlog.h>)
#define KELU_BENCH_SPDLOG 1
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

constexpr int kRecords = 100000;
constexpr int kQueueCapacity = 8192;

using kelu_bench::ScratchDir;

// Opens path for writing with creation, and writes kRecords records into it
// through a log with one file logger; returns once the log has ended.
void WriteRecords(const std::string& path, int creation, bool async) {
  Kelu::CSysFile file;
  file.Open(Kelu::stringEx(path.c_str()), Kelu::FILE_ACCESS_WRITE, creation,
            Kelu::FILE_SHARE_SHARED, 0666, 0);
  Kelu::CLog log(Kelu::LOG_LEVEL_INFO, 4096);
  log.PushLogger(Kelu::CSharedHandle<Kelu::ILogger>(new Kelu::CFileLogger<Kelu::CSysFile>(file)));
  if (async) log.SetAsync(true, kQueueCapacity);
  for (int i = 0; i < kRecords; ++i) log.InfoF("bench", "record %d of the benchmark run", i);
}

void KeluFileLog(benchmark::State& state, bool async) {
  const std::string path = ScratchDir() + "/kelu.log";
  for (auto _ : state) {
    WriteRecords(path, Kelu::FILE_CREATE_ALWAYS, async);
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_KeluFileLogger(benchmark::State& state) { KeluFileLog(state, false); }
void BM_KeluFileLoggerAsync(benchmark::State& state) { KeluFileLog(state, true); }
BENCHMARK(BM_KeluFileLogger)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeluFileLoggerAsync)->Unit(benchmark::kMillisecond)->UseRealTime();

void KeluFifoLog(benchmark::State& state, bool async) {
  const std::string path = ScratchDir() + "/kelu.fifo";
  if (mkfifo(path.c_str(), 0600) != 0) {
    state.SkipWithError("mkfifo failed");
    return;
  }
  for (auto _ : state) {
    // Each open waits for the other side's.
    std::thread reader([&path] {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      static char block[65536];
      while (fd != -1 && read(fd, block, sizeof block) > 0) {
      }
      close(fd);
    });
    WriteRecords(path, Kelu::FILE_OPEN_EXISTING, async);
    reader.join();
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_KeluFifoLogger(benchmark::State& state) { KeluFifoLog(state, false); }
void BM_KeluFifoLoggerAsync(benchmark::State& state) { KeluFifoLog(state, true); }
BENCHMARK(BM_KeluFifoLogger)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeluFifoLoggerAsync)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KELU_BENCH_SPDLOG
// The record line of the library's file logger, as near as spdlog's flags go.
const char kSpdlogPattern[] = "[%Y-%m-%d %H:%M:%S.%f UTC%z][%l]    (%n) %v";

enum class SpdMode { kSync, kSyncFlushEach, kAsync };

void SpdlogFileLog(benchmark::State& state, SpdMode mode) {
  const std::string path = ScratchDir() + "/spdlog.log";
  for (auto _ : state) {
    {
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
      std::shared_ptr<spdlog::details::thread_pool> pool;
      std::shared_ptr<spdlog::logger> logger;
      if (mode == SpdMode::kAsync) {
        pool = std::make_shared<spdlog::details::thread_pool>(kQueueCapacity, 1);
        logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                        spdlog::async_overflow_policy::block);
      } else {
        logger = std::make_shared<spdlog::logger>("bench", sink);
        if (mode == SpdMode::kSyncFlushEach) logger->flush_on(spdlog::level::trace);
      }
      logger->set_pattern(kSpdlogPattern);
      for (int i = 0; i < kRecords; ++i) logger->info("record {} of the benchmark run", i);
      logger.reset();
      pool.reset();  // Joins the worker once the queue is drained.
    }
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_SpdlogBasicFileSink(benchmark::State& state) { SpdlogFileLog(state, SpdMode::kSync); }
void BM_SpdlogBasicFileSinkFlushEach(benchmark::State& state) {
  SpdlogFileLog(state, SpdMode::kSyncFlushEach);
}
void BM_SpdlogAsyncLogger(benchmark::State& state) { SpdlogFileLog(state, SpdMode::kAsync); }
BENCHMARK(BM_SpdlogBasicFileSink)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpdlogBasicFileSinkFlushEach)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpdlogAsyncLogger)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
