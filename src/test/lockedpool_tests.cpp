#include <support/allocators/secure.h>
#include <support/lockedpool.h>
#include <test/util/hook_capture.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t ARENA{LockedPool::ARENA_BYTES};

/** What the fake page source did, kept outside it because the pool owns the allocator. */
struct PageRecord {
    std::size_t lock_limit{0};
    bool lock_succeeds{true};
    bool out_of_pages{false};
    std::vector<std::size_t> obtained;   // lengths handed out, in order
    std::vector<std::size_t> given_back; // lengths returned, in order
};

/** Serves heap memory as "pages" and locks them or not as told. */
class FakePageAllocator final : public LockedPageAllocator
{
public:
    explicit FakePageAllocator(PageRecord& record) : m_record{record} {}
    void* lockPages(std::size_t len, bool* locked_out) override
    {
        if (m_record.out_of_pages) return nullptr;
        m_record.obtained.push_back(len);
        *locked_out = m_record.lock_succeeds;
        return std::aligned_alloc(4096, (len + 4095) / 4096 * 4096);
    }
    void unlockPages(void* addr, std::size_t len) override
    {
        m_record.given_back.push_back(len);
        std::free(addr);
    }
    std::size_t lockLimit() override { return m_record.lock_limit; }

private:
    PageRecord& m_record;
};

bool KeepUnlocked() { return true; }
bool RefuseUnlocked() { return false; }

struct PoolCase {
    const char* name;
    std::size_t lock_limit;
    bool lock_succeeds;
    bool out_of_pages;
    LockedPool::LockFailureHandler handler;
    std::vector<std::size_t> requests;
    std::vector<bool> expect_success;
    std::vector<std::size_t> expect_arenas; // lengths of the arenas that remain
    std::size_t expect_locked;
};

const PoolCase POOL_CASES[]{
    {"zero bytes", 0, true, false, nullptr, {0}, {false}, {}, 0},
    {"above the arena size", 0, true, false, nullptr, {ARENA + 1}, {false}, {}, 0},
    {"exactly the arena size", 0, true, false, nullptr, {ARENA}, {true}, {ARENA}, ARENA},
    {"unlimited when the limit is 0", 0, true, false, nullptr, {16}, {true}, {ARENA}, ARENA},
    {"limit above the arena size", 1 << 20, true, false, nullptr, {16}, {true}, {ARENA}, ARENA},
    {"lock limit caps only the first arena", 204800, true, false, nullptr, {16, 250000}, {true, true},
     {204800, ARENA}, 204800 + ARENA},
    {"first request beyond a capped arena", 204800, true, false, nullptr, {250000, 16}, {false, true}, {204800}, 204800},
    {"full arenas add more", 0, true, false, nullptr, {ARENA, ARENA, 16}, {true, true, true}, {ARENA, ARENA, ARENA},
     3 * ARENA},
    {"lock failure kept by the handler", 0, false, false, KeepUnlocked, {16, ARENA}, {true, true}, {ARENA, ARENA}, 0},
    {"lock failure without a handler", 0, false, false, nullptr, {16}, {true}, {ARENA}, 0},
    {"lock failure refused by the handler", 0, false, false, RefuseUnlocked, {16}, {false}, {}, 0},
    {"no pages from the system", 0, true, true, nullptr, {16}, {false}, {}, 0},
};

class LockedPoolCaseTest : public testing::TestWithParam<PoolCase>
{
};

TEST_P(LockedPoolCaseTest, ArenasAndStatistics)
{
    const PoolCase& c{GetParam()};
    PageRecord record;
    record.lock_limit = c.lock_limit;
    record.lock_succeeds = c.lock_succeeds;
    record.out_of_pages = c.out_of_pages;
    {
        LockedPool pool{std::make_unique<FakePageAllocator>(record), c.handler};
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            void* p{pool.alloc(c.requests[i])};
            EXPECT_EQ(p != nullptr, c.expect_success[i]) << "request " << i;
            if (p != nullptr) {
                // The whole block is usable memory.
                std::fill_n(static_cast<unsigned char*>(p), c.requests[i], 0x5a);
                blocks.push_back(p);
            }
        }
        // Pages given back at once (refused after a lock failure) are no arena.
        std::vector<std::size_t> arenas{record.obtained};
        for (const std::size_t len : record.given_back) arenas.erase(std::find(arenas.begin(), arenas.end(), len));
        EXPECT_EQ(arenas, c.expect_arenas);

        const LockedPool::Statistics stats{pool.statistics()};
        std::size_t total{0};
        for (const std::size_t len : c.expect_arenas) total += len;
        EXPECT_EQ(stats.total, total);
        EXPECT_EQ(stats.locked, c.expect_locked);
        EXPECT_EQ(stats.chunks_used, blocks.size());
        EXPECT_EQ(stats.used + stats.free, stats.total);
        for (void* p : blocks) pool.free(p);
        EXPECT_EQ(pool.statistics().used, 0u);
    }
    // Destroying the pool gives every arena back, in creation order.
    EXPECT_EQ(record.given_back.size(), record.obtained.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, LockedPoolCaseTest, testing::ValuesIn(POOL_CASES),
                         [](const testing::TestParamInfo<PoolCase>& info) {
                             std::string name{info.param.name};
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

class LockedPoolTest : public testing::Test
{
protected:
    PageRecord m_record;
    LockedPool m_pool{std::make_unique<FakePageAllocator>(m_record)};
};

TEST_F(LockedPoolTest, SmallBlocksTakeSixteenBytesFromTheTop)
{
    auto* const a{static_cast<char*>(m_pool.alloc(1))};
    auto* const b{static_cast<char*>(m_pool.alloc(1))};
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a - b, 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % LockedPool::ARENA_ALIGNMENT, 0u);
    const LockedPool::Statistics stats{m_pool.statistics()};
    EXPECT_EQ(stats.used, 32u);
    EXPECT_EQ(stats.chunks_used, 2u);
    EXPECT_EQ(stats.chunks_free, 1u);
}

TEST_F(LockedPoolTest, ReleasedChunksCoalesce)
{
    void* const a{m_pool.alloc(100)};
    void* const b{m_pool.alloc(200)};
    void* const c{m_pool.alloc(300)};
    m_pool.free(b);
    EXPECT_EQ(m_pool.statistics().chunks_free, 2u);
    EXPECT_EQ(m_pool.statistics().chunks_used, 2u);
    m_pool.free(a);
    m_pool.free(c);
    const LockedPool::Statistics stats{m_pool.statistics()};
    EXPECT_EQ(stats.chunks_free, 1u);
    EXPECT_EQ(stats.chunks_used, 0u);
    EXPECT_EQ(stats.free, ARENA);
    // The merged space serves a full-arena request again.
    void* const whole{m_pool.alloc(ARENA)};
    EXPECT_NE(whole, nullptr);
    EXPECT_EQ(m_record.obtained.size(), 1u);
    m_pool.free(whole);
}

TEST_F(LockedPoolTest, BadFreesThrowAndChangeNothing)
{
    auto* const a{static_cast<char*>(m_pool.alloc(64))};
    const auto expect_error = [&](void* p, const std::string& text) {
        try {
            m_pool.free(p);
            ADD_FAILURE() << "no exception for " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    expect_error(a + 16, "Arena: invalid or double free");
    int on_heap{0};
    expect_error(&on_heap, "LockedPool: invalid address not pointing to any arena");
    expect_error(nullptr, "LockedPool: invalid address not pointing to any arena");
    EXPECT_EQ(m_pool.statistics().used, 64u);
    m_pool.free(a);
    expect_error(a, "Arena: invalid or double free");
    EXPECT_EQ(m_pool.statistics().chunks_free, 1u);
}

TEST(ArenaTest, BestFitPicksTheSmallestChunkThatFits)
{
    alignas(16) char buffer[256];
    Arena arena{buffer, sizeof(buffer), 16};
    // Chunks are cut from the top: p64 [192,256), p16a [176,192), p32 [144,176), p16b [128,144).
    void* const p64{arena.allocate(64)};
    void* const p16a{arena.allocate(16)};
    void* const p32{arena.allocate(32)};
    void* const p16b{arena.allocate(16)};
    EXPECT_EQ(p64, buffer + 192);
    EXPECT_EQ(p16b, buffer + 128);
    arena.release(p64);
    arena.release(p32);
    // Free chunks of 128, 32 and 64 bytes: 32 fits exactly, 48 goes into the 64.
    EXPECT_EQ(arena.allocate(32), p32);
    EXPECT_EQ(arena.allocate(48), buffer + 192 + 16);
    EXPECT_EQ(arena.allocate(200), nullptr);
    EXPECT_EQ(arena.allocate(0), nullptr);
    EXPECT_TRUE(arena.contains(buffer));
    EXPECT_FALSE(arena.contains(buffer + sizeof(buffer)));
    arena.release(nullptr);
    const Arena::Statistics stats{arena.statistics()};
    EXPECT_EQ(stats.used, 16u + 32 + 16 + 48);
    EXPECT_EQ(stats.chunks_free, 2u);
    arena.release(p16a);
    arena.release(p16b);
}

TEST(LockedPoolManagerTest, LockFailureWarnsOnceAndKeepsWorking)
{
    const test::HookCapture capture;
    PageRecord record;
    record.lock_succeeds = false;
    {
        LockedPoolManager manager{std::make_unique<FakePageAllocator>(record)};
        void* const a{manager.alloc(ARENA)};
        void* const b{manager.alloc(ARENA)};
        EXPECT_NE(a, nullptr);
        EXPECT_NE(b, nullptr);
        EXPECT_EQ(manager.statistics().locked, 0u);
        EXPECT_EQ(manager.statistics().total, 2 * ARENA);
        manager.free(a);
        manager.free(b);
    }
    std::vector<test::LoggedLine> warnings{capture.Lines()};
    std::erase_if(warnings, [](const test::LoggedLine& line) { return line.level != util::LogLevel::Warning; });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].text.find("RLIMIT_MEMLOCK"), std::string::npos);
}

TEST(PosixLockedPageAllocatorTest, PagesAreUsableAndLimitFollowsRlimit)
{
    PosixLockedPageAllocator allocator;
    bool locked{false};
    auto* const p{static_cast<unsigned char*>(allocator.lockPages(100, &locked))};
    ASSERT_NE(p, nullptr);
    const auto page_size{static_cast<std::size_t>(sysconf(_SC_PAGESIZE))};
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page_size, 0u);
    // The whole rounded-up page is ours.
    std::fill_n(p, page_size, 0xa5);
    allocator.unlockPages(p, 100);

    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &old_limit), 0);
    const std::size_t expected{old_limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                                                   : static_cast<std::size_t>(old_limit.rlim_cur)};
    EXPECT_EQ(allocator.lockLimit(), expected);

    // A soft limit below the arena size shrinks the first arena of a real pool.
    rlimit small{old_limit};
    small.rlim_cur = 64 * 1024;
    if (old_limit.rlim_max != RLIM_INFINITY && old_limit.rlim_max < small.rlim_cur) GTEST_SKIP() << "hard limit too low";
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &small), 0);
    {
        LockedPool pool{std::make_unique<PosixLockedPageAllocator>(), KeepUnlocked};
        void* const a{pool.alloc(32)};
        ASSERT_NE(a, nullptr);
        const LockedPool::Statistics stats{pool.statistics()};
        EXPECT_EQ(stats.total, 64u * 1024);
        // Locking succeeds within the limit (or always, with the right privilege).
        EXPECT_EQ(stats.locked, stats.total);
        pool.free(a);
    }
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &old_limit), 0);
}

TEST(SecureAllocatorTest, ContainersLiveInThePoolAndAreWiped)
{
    LockedPoolManager& pool{LockedPoolManager::Instance()};
    EXPECT_EQ(&pool, &LockedPoolManager::Instance());
    const std::size_t used_before{pool.statistics().used};
    {
        secure_vector<unsigned char> v(1000, 0x77);
        SecureString s;
        s.reserve(1024);
        s.assign("correct horse battery staple");
        auto key{make_secure_unique<std::array<unsigned char, 32>>()};
        key->fill(0x11);
        EXPECT_GE(pool.statistics().used, used_before + 1000 + 1024 + 32);

        // Released memory reads as zero when it is handed out again.
        unsigned char* const raw{v.data()};
        const std::size_t capacity{v.capacity()};
        v = secure_vector<unsigned char>{};
        auto* const again{static_cast<unsigned char*>(pool.alloc(capacity))};
        ASSERT_EQ(again, raw);
        EXPECT_TRUE(std::all_of(again, again + capacity, [](unsigned char c) { return c == 0; }));
        pool.free(again);
    }
    EXPECT_EQ(pool.statistics().used, used_before);
    EXPECT_THROW(secure_vector<unsigned char>(ARENA + 1), std::bad_alloc);
}

} // namespace
