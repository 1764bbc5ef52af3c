// Entry points of the libFuzzer program: one program holds every target and
// runs the one named by the environment variable FUZZ, e.g.
//
//     FUZZ=json quenta-fuzz -max_total_time=20 corpus/
//
// Without FUZZ (or with an unknown name) it lists the targets and exits.
// With FUZZ_SEED_DIR set it also writes the target's seed inputs there
// (one file each), so a new corpus can start from them.
#include <test/fuzz/fuzz.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

fuzz::TargetFunction g_target{nullptr};

void WriteSeeds(const std::string& dir, const fuzz::Target& target)
{
    size_t index{0};
    for (const std::string& seed : target.options.seeds) {
        std::ofstream file{dir + "/seed-" + std::to_string(index++), std::ios::binary | std::ios::trunc};
        file.write(seed.data(), static_cast<std::streamsize>(seed.size()));
        if (!file) {
            std::fprintf(stderr, "Cannot write the seeds to %s\n", dir.c_str());
            std::exit(EXIT_FAILURE);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    const char* const name{std::getenv("FUZZ")};
    const auto& targets{fuzz::Targets()};
    const auto it{name == nullptr ? targets.end() : targets.find(name)};
    if (it == targets.end()) {
        std::fprintf(stderr, "Set FUZZ to one of the fuzz targets:\n");
        for (const auto& [target_name, target] : targets) std::fprintf(stderr, "  %s\n", target_name.c_str());
        std::exit(name == nullptr ? EXIT_SUCCESS : EXIT_FAILURE);
    }
    if (const char* const seed_dir{std::getenv("FUZZ_SEED_DIR")}) WriteSeeds(seed_dir, it->second);
    g_target = it->second.function;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_target(fuzz::FuzzBufferType{data, size});
    return 0;
}
