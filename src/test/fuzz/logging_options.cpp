// The logging options from any option texts: -debug, -debugexclude and
// -loglevel values are either applied or refused with the message naming the
// option, and the global level never rises above "info".
#include <common/args.h>
#include <init/logging.h>
#include <logging.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <string>
#include <vector>

FUZZ_TARGET(logging_options, .seeds = {std::string{"\x01\x00net:trace\x01\x01qt:x\x01\x02" "0"}})
{
    static constexpr const char* OPTIONS[]{"-debug=", "-debugexclude=", "-loglevel="};
    static ArgsManager args;
    static const bool registered{[] {
        init::RegisterLoggingOptions(args);
        return true;
    }()};
    (void)registered;

    fuzz::DataProvider provider{buffer};
    std::vector<std::string> words;
    for (int i{0}; i < 6 && provider.ConsumeBool(); ++i) {
        words.push_back(OPTIONS[provider.ConsumeIntegralInRange<size_t>(0, std::size(OPTIONS) - 1)] + provider.ConsumeRandomLengthString(40));
    }
    std::vector<const char*> argv{"quentad"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    if (!args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) return;

    BCLog::Logger& logger{GlobalLogger()};
    const util::Result<void> categories{init::SetLoggingCategories(args)};
    if (!categories) Assert(util::ErrorString(categories).original.starts_with("Unsupported logging category -debug"));
    const util::Result<void> levels{init::SetLoggingLevels(args)};
    if (!levels) {
        const std::string& text{util::ErrorString(levels).original};
        Assert(text.starts_with("Unsupported global logging level -loglevel=") ||
               text.starts_with("Unsupported category-specific logging level -loglevel="));
    }
    Assert(logger.DefaultLevel() <= BCLog::LogLevel::Info);

    logger.DisableCategory(BCLog::ALL);
    (void)logger.SetDefaultLevel("debug");
}
