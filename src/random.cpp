#include <random.h>

#include <clientversion.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/cleanse.h>
#include <util/log_hook.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/random.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>
#endif

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// Processor sources

/** Written once while the pool is constructed, read afterwards. */
bool g_rdrand_supported{false};
bool g_rdseed_supported{false};

uint64_t ReadTimestampCounter() noexcept
{
#if defined(__x86_64__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
}

#if defined(__x86_64__)
constexpr uint32_t CPUID_F1_ECX_RDRAND{1U << 30};
constexpr uint32_t CPUID_F7_EBX_RDSEED{1U << 18};

void DetectHardwareRandom() noexcept
{
    uint32_t eax, ebx, ecx, edx;
    const auto max_leaf{static_cast<unsigned>(__get_cpuid_max(0, nullptr))};
    if (max_leaf >= 1) {
        __cpuid_count(1, 0, eax, ebx, ecx, edx);
        g_rdrand_supported = (ecx & CPUID_F1_ECX_RDRAND) != 0;
    }
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        g_rdseed_supported = (ebx & CPUID_F7_EBX_RDSEED) != 0;
    }
}

/** Up to 10 attempts; the last attempt's value is used even when it failed. */
__attribute__((target("rdrnd"))) uint64_t ReadRdRand() noexcept
{
    unsigned long long value{0};
    for (int i = 0; i < 10; ++i) {
        if (_rdrand64_step(&value)) break;
    }
    return value;
}

/** Retries until the instruction delivers, pausing between failures. */
__attribute__((target("rdseed"))) uint64_t ReadRdSeed() noexcept
{
    unsigned long long value;
    while (!_rdseed64_step(&value)) _mm_pause();
    return value;
}
#else
void DetectHardwareRandom() noexcept {}
uint64_t ReadRdRand() noexcept { return 0; }
uint64_t ReadRdSeed() noexcept { return 0; }
#endif

// ---------------------------------------------------------------------------
// Operating-system source

[[noreturn]] void RandFailure()
{
    util::LogViaHook(util::LogLevel::Error, "", "Failed to read randomness, aborting");
    std::abort();
}

/** Fills `out` from the kernel's generator, retrying interrupted and short reads; aborts on failure. */
void GetSystemRandom(unsigned char* out, size_t len)
{
    while (len > 0) {
        const ssize_t n{getrandom(out, len, 0)};
        if (n < 0) {
            if (errno == EINTR) continue;
            RandFailure();
        }
        out += n;
        len -= static_cast<size_t>(n);
    }
}

// ---------------------------------------------------------------------------
// Helpers for feeding a hasher

template <typename T>
    requires std::is_trivially_copyable_v<T>
void WriteRaw(CSHA512& hasher, const T& value)
{
    hasher.Write(reinterpret_cast<const unsigned char*>(&value), sizeof(value));
}

void Write64(CSHA512& hasher, uint64_t value)
{
    unsigned char buf[8];
    WriteLE64(buf, value);
    hasher.Write(buf, sizeof(buf));
}

void Write32(CSHA512& hasher, uint32_t value)
{
    unsigned char buf[4];
    WriteLE32(buf, value);
    hasher.Write(buf, sizeof(buf));
}

void WritePointer(CSHA512& hasher, const void* ptr)
{
    Write64(hasher, reinterpret_cast<uintptr_t>(ptr));
}

// ---------------------------------------------------------------------------
// The pool

class RNGState
{
    Mutex m_mutex;
    /** Pool state; its digest chain is the whole history of mixed-in entropy. */
    unsigned char m_state[32] GUARDED_BY(m_mutex) = {0};
    uint64_t m_counter GUARDED_BY(m_mutex) = 0;
    bool m_strongly_seeded GUARDED_BY(m_mutex) = false;
    /** Present only in deterministic mode. */
    std::optional<ChaCha20> m_deterministic_stream GUARDED_BY(m_mutex);

    /** Never held together with m_mutex. */
    Mutex m_events_mutex;
    CSHA256 m_events_hasher GUARDED_BY(m_events_mutex);

public:
    RNGState() noexcept { DetectHardwareRandom(); }
    ~RNGState() = default;

    RNGState(const RNGState&) = delete;
    RNGState& operator=(const RNGState&) = delete;

    void AddEvent(uint32_t event_info) noexcept EXCLUSIVE_LOCKS_REQUIRED(!m_events_mutex)
    {
        LOCK(m_events_mutex);
        unsigned char buf[4];
        WriteLE32(buf, event_info);
        m_events_hasher.Write(buf, sizeof(buf));
        WriteLE32(buf, static_cast<uint32_t>(ReadTimestampCounter()));
        m_events_hasher.Write(buf, sizeof(buf));
    }

    /** Writes the digest of the events so far into `hasher`; the next digest chains from it. */
    void SeedEvents(CSHA512& hasher) noexcept EXCLUSIVE_LOCKS_REQUIRED(!m_events_mutex)
    {
        LOCK(m_events_mutex);
        unsigned char digest[CSHA256::OUTPUT_SIZE];
        m_events_hasher.Finalize(digest);
        hasher.Write(digest, sizeof(digest));
        m_events_hasher.Reset();
        m_events_hasher.Write(digest, sizeof(digest));
        SecureErase(digest, sizeof(digest));
    }

    void EnableDeterministic(const uint256& seed) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        m_deterministic_stream.reset();
        m_deterministic_stream.emplace(std::as_bytes(std::span{seed}));
    }

    /**
     * Mixes the pool state and counter into `hasher`, keeps half of its digest
     * as the new state and writes up to 32 bytes of the other half to `out`.
     * `strong` marks a start-up seeding. Returns whether the pool has been
     * strongly seeded (always true in deterministic mode, whose keystream then
     * replaces the output unless `always_use_real_rng`).
     */
    bool MixAndOutput(unsigned char* out, size_t num, CSHA512& hasher, bool strong, bool always_use_real_rng)
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        Assert(num <= 32);
        unsigned char buf[64];
        bool ret;
        {
            LOCK(m_mutex);
            ret = (m_strongly_seeded |= strong);
            hasher.Write(m_state, sizeof(m_state));
            Write64(hasher, m_counter);
            ++m_counter;
            hasher.Finalize(buf);
            std::memcpy(m_state, buf + 32, 32);
            if (!always_use_real_rng && m_deterministic_stream) {
                m_deterministic_stream->Keystream(std::as_writable_bytes(std::span{buf, num}));
                ret = true;
            }
        }
        if (num > 0) {
            Assert(out != nullptr);
            std::memcpy(out, buf, num);
        }
        hasher.Reset();
        SecureErase(buf, sizeof(buf));
        return ret;
    }
};

/** The pool, built at first use in locked memory; wiped when the process ends. */
RNGState& EntropyPoolInstance() noexcept
{
    static secure_vector<RNGState> g_rng(1);
    return g_rng[0];
}

// ---------------------------------------------------------------------------
// Seeding

void SeedBasic(CSHA512& hasher) noexcept
{
    // Ties the result to the calling thread and its stack.
    unsigned char buffer[1];
    WritePointer(hasher, buffer);
    if (g_rdrand_supported) Write64(hasher, ReadRdRand());
    Write64(hasher, ReadTimestampCounter());
}

void SeedHardwareFull(CSHA512& hasher) noexcept
{
    if (g_rdseed_supported) {
        for (int i = 0; i < 4; ++i) Write64(hasher, ReadRdSeed());
    } else if (g_rdrand_supported) {
        for (int i = 0; i < 4; ++i) {
            uint64_t folded{0};
            for (int j = 0; j < 1024; ++j) folded ^= ReadRdRand();
            Write64(hasher, folded);
        }
    }
}

void SeedFull(CSHA512& hasher, RNGState& rng)
{
    SeedBasic(hasher);
    unsigned char buffer[32];
    GetSystemRandom(buffer, sizeof(buffer));
    hasher.Write(buffer, sizeof(buffer));
    SecureErase(buffer, sizeof(buffer));
    rng.SeedEvents(hasher);
    Write64(hasher, ReadTimestampCounter());
}

/** 48 bytes of values that change from call to call: clocks and heap addresses. */
void AddDynamicEnvironment(CSHA512& hasher) noexcept
{
    // The wall clock in 100-ns units, the width and resolution of the file-time stamp.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    Write64(hasher, static_cast<uint64_t>(ts.tv_sec) * 10'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 100);
    Write64(hasher, static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    Write64(hasher, static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    Write64(hasher, static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    void* block{std::malloc(4097)};
    WritePointer(hasher, &block);
    WritePointer(hasher, block);
    std::free(block);
}

/** Every CPUID record, each as leaf, subleaf, EAX, EBX, ECX, EDX. */
void AddProcessorIds(CSHA512& hasher) noexcept
{
#if defined(__x86_64__)
    const auto query = [&](uint32_t leaf, uint32_t subleaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx) {
        __cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
        for (const uint32_t word : {leaf, subleaf, eax, ebx, ecx, edx}) Write32(hasher, word);
    };
    uint32_t eax, ebx, ecx, edx;
    query(0, 0, eax, ebx, ecx, edx);
    const uint32_t max_leaf{eax};
    for (uint32_t leaf = 1; leaf <= max_leaf && leaf <= 0xFF; ++leaf) {
        uint32_t max_subleaf{0};
        for (uint32_t subleaf = 0; subleaf <= 0xFF; ++subleaf) {
            query(leaf, subleaf, eax, ebx, ecx, edx);
            if (leaf == 4) {
                if ((eax & 0x1f) == 0) break;
            } else if (leaf == 7) {
                if (subleaf == 0) max_subleaf = eax;
                if (subleaf == max_subleaf) break;
            } else if (leaf == 11) {
                if ((ecx & 0xff00) == 0) break;
            } else if (leaf == 13) {
                if (eax == 0 && ebx == 0 && ecx == 0 && edx == 0) break;
            } else {
                break;
            }
        }
    }
    query(0x80000000, 0, eax, ebx, ecx, edx);
    const uint32_t max_ext_leaf{eax};
    for (uint32_t leaf = 0x80000001; leaf <= max_ext_leaf && leaf <= 0x800000FF; ++leaf) {
        query(leaf, 0, eax, ebx, ecx, edx);
    }
#else
    (void)hasher;
#endif
}

/** Values fixed for the life of the process: build, processor, host, environment, ids. */
void AddStaticEnvironment(CSHA512& hasher) noexcept
{
    const unsigned char char_signed{std::is_signed_v<char> ? 1 : 0};
    hasher.Write(&char_signed, 1);
    Write64(hasher, sizeof(void*));
    Write64(hasher, sizeof(long));
    Write64(hasher, sizeof(int));
#if defined(__clang__)
    Write32(hasher, __clang_major__);
    Write32(hasher, __clang_minor__);
    Write32(hasher, __clang_patchlevel__);
#else
    Write32(hasher, __GNUC__);
    Write32(hasher, __GNUC_MINOR__);
    Write32(hasher, __GNUC_PATCHLEVEL__);
#endif
    Write32(hasher, static_cast<uint32_t>(__cplusplus));
    static constexpr char COMPILER_VERSION[]{__VERSION__};
    hasher.Write(reinterpret_cast<const unsigned char*>(COMPILER_VERSION), sizeof(COMPILER_VERSION));
    Write32(hasher, CLIENT_VERSION);

    AddProcessorIds(hasher);

    WritePointer(hasher, &hasher);
    WritePointer(hasher, reinterpret_cast<const void*>(&AddStaticEnvironment));
    WritePointer(hasher, reinterpret_cast<const void*>(&::malloc));
    WritePointer(hasher, &errno);
    WritePointer(hasher, environ);

    char hostname[HOST_NAME_MAX + 1];
    if (gethostname(hostname, sizeof(hostname)) == 0) {
        hasher.Write(reinterpret_cast<const unsigned char*>(hostname), strnlen(hostname, sizeof(hostname)));
    }

    if (environ != nullptr) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            hasher.Write(reinterpret_cast<const unsigned char*>(*entry), std::strlen(*entry));
        }
    }

    Write32(hasher, static_cast<uint32_t>(getpid()));
    Write32(hasher, static_cast<uint32_t>(gettid()));
    WriteRaw(hasher, std::this_thread::get_id());
}

/**
 * Spends `duration` hashing repeatedly, seeded from the pool, and feeds the
 * time-stamp counter after every 1000 rounds and the final digest to `hasher`.
 */
void SeedStretch(CSHA512& hasher, RNGState& rng, std::chrono::microseconds duration)
{
    unsigned char buffer[64];
    CSHA512 pool_fork{hasher};
    rng.MixAndOutput(buffer, 32, pool_fork, false, true);
    CSHA512 inner;
    inner.Write(buffer, 32);
    SecureErase(buffer, sizeof(buffer));

    const auto stop{std::chrono::steady_clock::now() + duration};
    do {
        for (int i = 0; i < 1000; ++i) {
            inner.Finalize(buffer);
            inner.Reset();
            inner.Write(buffer, sizeof(buffer));
        }
        Write64(hasher, ReadTimestampCounter());
    } while (std::chrono::steady_clock::now() < stop);

    inner.Finalize(buffer);
    hasher.Write(buffer, sizeof(buffer));
    inner.Reset();
    SecureErase(buffer, sizeof(buffer));
}

void SeedPeriodic(CSHA512& hasher, RNGState& rng)
{
    SeedBasic(hasher);
    Write64(hasher, ReadTimestampCounter());
    rng.SeedEvents(hasher);
    const uint64_t before{hasher.BytesWritten()};
    AddDynamicEnvironment(hasher);
    util::LogViaHook(util::LogLevel::Debug, "rand",
                     strprintf("Feeding %i bytes of dynamic environment data into RNG", hasher.BytesWritten() - before));
    SeedStretch(hasher, rng, std::chrono::milliseconds{10});
}

void SeedStartup(CSHA512& hasher, RNGState& rng)
{
    SeedHardwareFull(hasher);
    SeedFull(hasher, rng);
    const uint64_t before{hasher.BytesWritten()};
    AddDynamicEnvironment(hasher);
    AddStaticEnvironment(hasher);
    util::LogViaHook(util::LogLevel::Debug, "rand",
                     strprintf("Feeding %i bytes of environment data into RNG", hasher.BytesWritten() - before));
    SeedStretch(hasher, rng, std::chrono::milliseconds{100});
}

enum class SeedLevel {
    Basic = 0,
    Full = 1,
    Periodic = 2,
};

void ProduceRandom(unsigned char* out, size_t num, SeedLevel level, bool always_use_real_rng)
{
    RNGState& rng{EntropyPoolInstance()};
    Assert(num <= 32);

    CSHA512 hasher;
    switch (level) {
    case SeedLevel::Basic: SeedBasic(hasher); break;
    case SeedLevel::Full: SeedFull(hasher, rng); break;
    case SeedLevel::Periodic: SeedPeriodic(hasher, rng); break;
    }

    if (!rng.MixAndOutput(out, num, hasher, false, always_use_real_rng)) {
        // First use in this process: the start-up seeding, whose output replaces the first one.
        CSHA512 startup_hasher;
        SeedStartup(startup_hasher, rng);
        rng.MixAndOutput(out, num, startup_hasher, true, always_use_real_rng);
    }
}

} // namespace

void GetRandBytes(std::span<std::byte> bytes)
{
    ProduceRandom(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), SeedLevel::Basic, false);
}

void GetStrongRandBytes(std::span<std::byte> bytes)
{
    ProduceRandom(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), SeedLevel::Full, true);
}

void RandMixPeriodic()
{
    ProduceRandom(nullptr, 0, SeedLevel::Periodic, false);
}

void RandAddEvent(uint32_t event_info) noexcept
{
    EntropyPoolInstance().AddEvent(event_info);
}

void RandomStart()
{
    ProduceRandom(nullptr, 0, SeedLevel::Basic, true);
    ReportHardwareRand();
}

void ReportHardwareRand()
{
    EntropyPoolInstance(); // detects the hardware sources
    if (g_rdseed_supported) util::LogViaHook(util::LogLevel::Info, "", "Using RdSeed as an additional entropy source");
    if (g_rdrand_supported) util::LogViaHook(util::LogLevel::Info, "", "Using RdRand as an additional entropy source");
}

bool RandomSelfCheck()
{
    const uint64_t start{ReadTimestampCounter()};

    // The system generator must overwrite every position of the buffer at least once.
    bool overwritten[32]{};
    int num_overwritten{0};
    for (int tries = 0; tries < 1024 && num_overwritten < 32; ++tries) {
        unsigned char data[32]{};
        GetSystemRandom(data, sizeof(data));
        num_overwritten = 0;
        for (int i = 0; i < 32; ++i) {
            overwritten[i] |= data[i] != 0;
            num_overwritten += overwritten[i];
        }
    }
    if (num_overwritten != 32) return false;

    // The time-stamp counter must advance across a short sleep (sleep_for resumes after interruptions).
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
    const uint64_t stop{ReadTimestampCounter()};
    if (stop == start) return false;

    CSHA512 to_add;
    Write64(to_add, start);
    Write64(to_add, stop);
    EntropyPoolInstance().MixAndOutput(nullptr, 0, to_add, false, true);
    return true;
}

void EnableDeterministicRandom(const uint256& seed)
{
    EntropyPoolInstance().EnableDeterministic(seed);
}

double ExponentialFromUniform(uint64_t uniform) noexcept
{
    return -std::log1p(static_cast<double>(uniform >> 11) * -0x1.0p-53);
}

// ---------------------------------------------------------------------------
// FastRandomContext

namespace {
constexpr std::byte ZERO_KEY[ChaCha20::KEYLEN]{};
} // namespace

FastRandomContext::FastRandomContext(bool deterministic) noexcept
    : m_requires_seed{!deterministic}, m_rng{ZERO_KEY}
{
}

FastRandomContext::FastRandomContext(const uint256& seed) noexcept
    : m_requires_seed{false}, m_rng{std::as_bytes(std::span{seed})}
{
}

void FastRandomContext::Reseed(const uint256& seed) noexcept
{
    m_rng.LoadKey(std::as_bytes(std::span{seed}));
    m_bitbuf = 0;
    m_bitbuf_size = 0;
    m_requires_seed = false;
}

void FastRandomContext::RandomSeed()
{
    std::byte seed[ChaCha20::KEYLEN];
    GetRandBytes(seed);
    m_rng.LoadKey(seed);
    SecureErase(seed, sizeof(seed));
    m_requires_seed = false;
}

uint64_t FastRandomContext::Next64()
{
    if (m_requires_seed) RandomSeed();
    unsigned char buf[8];
    m_rng.Keystream(std::as_writable_bytes(std::span{buf}));
    return ReadLE64(buf);
}

uint64_t FastRandomContext::NextBits(int bits)
{
    Assert(bits >= 0 && bits <= 64);
    if (bits == 64) return Next64();
    const uint64_t mask{(uint64_t{1} << bits) - 1};
    if (bits <= m_bitbuf_size) {
        const uint64_t ret{m_bitbuf & mask};
        m_bitbuf >>= bits;
        m_bitbuf_size -= bits;
        return ret;
    }
    // The buffered bits become the low part of the result, the fresh draw supplies the rest.
    const uint64_t gen{Next64()};
    const uint64_t ret{((gen << m_bitbuf_size) | m_bitbuf) & mask};
    m_bitbuf = gen >> (bits - m_bitbuf_size);
    m_bitbuf_size = 64 + m_bitbuf_size - bits;
    return ret;
}

uint64_t FastRandomContext::NextBelow(uint64_t range)
{
    Assert(range > 0);
    const uint64_t maxval{range - 1};
    const int bits{static_cast<int>(std::bit_width(maxval))};
    while (true) {
        const uint64_t ret{NextBits(bits)};
        if (ret <= maxval) return ret;
    }
}

void FastRandomContext::FillBytes(std::span<std::byte> output)
{
    if (m_requires_seed) RandomSeed();
    m_rng.Keystream(output);
}
