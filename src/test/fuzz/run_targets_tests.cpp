// The built-in fuzz run: every registered target gets a few thousand inputs
// from a deterministic InputGenerator. A target that aborts (a failed
// Assert, a crash) or throws takes the test down with the input printed in
// hex, so it can be replayed in the libFuzzer program or turned into a unit test.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/input_generator.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t INPUTS_PER_TARGET{4000};
constexpr size_t MAX_INPUT_SIZE{2048};
constexpr int FATAL_SIGNALS[]{SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// What the signal handler reports; set only while a target runs.
const char* g_running_target{nullptr};
const std::vector<uint8_t>* g_running_input{nullptr};

void WriteAll(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n{write(STDERR_FILENO, text.data(), text.size())};
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Only async-signal-safe calls: write, signal, raise.
void ReportFatalSignal(int sig)
{
    if (g_running_target != nullptr && g_running_input != nullptr) {
        WriteAll("\nFuzz target ");
        WriteAll(g_running_target);
        WriteAll(" died on this input (hex): ");
        static constexpr char DIGITS[]{"0123456789abcdef"};
        for (const uint8_t b : *g_running_input) {
            const char pair[2]{DIGITS[b >> 4], DIGITS[b & 15]};
            WriteAll({pair, 2});
        }
        WriteAll("\n");
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

/** Reports the running input when the process dies, for the lifetime of the object. */
class FatalSignalReport
{
public:
    explicit FatalSignalReport(const char* target)
    {
        g_running_target = target;
        for (const int sig : FATAL_SIGNALS) std::signal(sig, ReportFatalSignal);
    }
    ~FatalSignalReport()
    {
        for (const int sig : FATAL_SIGNALS) std::signal(sig, SIG_DFL);
        g_running_target = nullptr;
        g_running_input = nullptr;
    }
    FatalSignalReport(const FatalSignalReport&) = delete;
    FatalSignalReport& operator=(const FatalSignalReport&) = delete;

    void Running(const std::vector<uint8_t>& input) { g_running_input = &input; }
};

// FNV-1a: each target gets its own fixed input stream.
uint64_t NameSeed(std::string_view name)
{
    uint64_t h{0xcbf29ce484222325};
    for (const char c : name) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3;
    return h;
}

std::vector<std::string> TargetNames()
{
    std::vector<std::string> names;
    for (const auto& [name, target] : fuzz::Targets()) names.push_back(name);
    return names;
}

class FuzzTarget : public testing::TestWithParam<std::string>
{
};

TEST_P(FuzzTarget, SurvivesRandomAndMutatedInputs)
{
    const std::string& name{GetParam()};
    const fuzz::Target& target{fuzz::Targets().at(name)};
    std::vector<std::vector<uint8_t>> seeds;
    for (const std::string& seed : target.options.seeds) seeds.emplace_back(seed.begin(), seed.end());
    fuzz::InputGenerator generator{NameSeed(name), std::move(seeds), MAX_INPUT_SIZE};

    FatalSignalReport report{name.c_str()};
    for (size_t i{0}; i < INPUTS_PER_TARGET; ++i) {
        const std::vector<uint8_t> input{generator.Next()};
        report.Running(input);
        try {
            target.function(input);
        } catch (const std::exception& e) {
            FAIL() << "Input " << i << " (hex " << HexStr(input) << ") threw: " << e.what();
        } catch (...) {
            FAIL() << "Input " << i << " (hex " << HexStr(input) << ") threw a non-standard exception";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Registered, FuzzTarget, testing::ValuesIn(TargetNames()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
