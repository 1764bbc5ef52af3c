// Cost of log statements: a disabled debug statement, and info lines written
// to the debug log file from one or many threads.
#include <logging.h>
#include <test/util/alloc_counter.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

std::string ExpensiveValue(int i) { return std::string(200, static_cast<char>('a' + i % 26)); }

void LogDebugDisabled(benchmark::State& state)
{
    GlobalLogger().DisableCategory(BCLog::ALL);
    int i{0};
    // Heap allocations of this thread, to show that a disabled statement makes none.
    const test::AllocationCounter allocations;
    for (auto _ : state) {
        LogDebug(BCLog::NET, "peer=%d %s\n", i, ExpensiveValue(i));
        benchmark::ClobberMemory();
        ++i;
    }
    state.counters["allocs/statement"] = benchmark::Counter(static_cast<double>(allocations.Count()) / static_cast<double>(state.iterations()));
}
BENCHMARK(LogDebugDisabled);

/** The global logger writing to a file in a fresh directory, for the length of one run. */
class FileLogging
{
public:
    FileLogging()
    {
        std::string dir{(std::filesystem::temp_directory_path() / "quenta_bench_log_XXXXXX").string()};
        if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error{"mkdtemp failed"};
        m_dir = dir;
        BCLog::Logger& logger{GlobalLogger()};
        logger.ResetToBuffering();
        logger.m_to_file = true;
        logger.m_file_path = m_dir / "debug.log";
        if (!logger.StartLogging()) throw std::runtime_error{"cannot open the log file"};
    }
    ~FileLogging()
    {
        GlobalLogger().ResetToBuffering();
        GlobalLogger().m_to_file = false;
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

private:
    std::filesystem::path m_dir;
};

void LogInfoToFile(benchmark::State& state)
{
    static FileLogging* files{nullptr};
    if (state.thread_index() == 0) files = new FileLogging;
    const std::string text(60, '.');
    int i{0};
    for (auto _ : state) {
        LogInfo("line %d from a benchmark %s", i, text);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete files;
        files = nullptr;
    }
}
BENCHMARK(LogInfoToFile)->Threads(1)->Threads(16)->UseRealTime();

} // namespace
