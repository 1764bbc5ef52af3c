// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <policy/fees/block_policy_estimator.h>

#include <kernel/mempool_entry.h>
#include <policy/fees/tx_confirm_stats.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/block_policy_estimator.h>
#include <test/util/file_size_limit.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <tinyformat.h>
#include <util/fs.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

/** One horizon record as the file holds it. */
struct HorizonImage {
    double decay;
    uint32_t scale;
    std::vector<double> feerateSums;
    std::vector<double> txCounts;
    std::vector<std::vector<double>> conf;
    std::vector<std::vector<double>> fail;
};

/** A whole estimates file, field by field, independent of the estimator's own writer. */
struct FileImage {
    int32_t version{309900};
    uint32_t best{30};
    uint32_t first{10};
    uint32_t last{20};
    std::vector<double> buckets;
    std::array<HorizonImage, 3> horizons; // medium, short, long: the file's order

    HorizonImage& medium() { return horizons[0]; }
    HorizonImage& shortH() { return horizons[1]; }
    HorizonImage& longH() { return horizons[2]; }

    std::string Bytes() const
    {
        DataStream s;
        s << version << best << first << last << Using<VectorFormatter<EncodedDoubleFormatter>>(buckets);
        for (const HorizonImage& h : horizons) {
            s << Using<EncodedDoubleFormatter>(h.decay) << h.scale;
            s << Using<VectorFormatter<EncodedDoubleFormatter>>(h.feerateSums) << Using<VectorFormatter<EncodedDoubleFormatter>>(h.txCounts);
            s << Using<VectorFormatter<VectorFormatter<EncodedDoubleFormatter>>>(h.conf);
            s << Using<VectorFormatter<VectorFormatter<EncodedDoubleFormatter>>>(h.fail);
        }
        return std::string{reinterpret_cast<const char*>(s.data()), s.size()};
    }
};

/** A horizon of `periods` periods over `buckets` buckets, holding distinct values. */
HorizonImage Horizon(double decay, uint32_t scale, size_t periods, size_t buckets)
{
    HorizonImage h{decay, scale, {}, {}, {}, {}};
    for (size_t b{0}; b < buckets; ++b) {
        h.txCounts.push_back(1.5 + b);
        h.feerateSums.push_back(150.25 * (1.5 + b));
    }
    for (size_t p{0}; p < periods; ++p) {
        h.conf.emplace_back();
        h.fail.emplace_back();
        for (size_t b{0}; b < buckets; ++b) {
            h.conf.back().push_back(0.5 + p + b);
            h.fail.back().push_back(0.125 * (p + 1));
        }
    }
    return h;
}

/** A small valid file: three buckets, horizons of 2, 4 and 8 confirms. */
FileImage SmallImage()
{
    FileImage image;
    image.buckets = {100, 1000, 1e99};
    image.horizons = {Horizon(0.9952, 2, 2, 3), Horizon(0.962, 1, 2, 3), Horizon(0.99931, 4, 2, 3)};
    return image;
}

/** A valid file of the built-in shape. */
FileImage BuiltInImage()
{
    FileImage image;
    for (double b{100}; b <= 1e7; b *= 1.05) image.buckets.push_back(b);
    image.buckets.push_back(1e99);
    image.horizons = {Horizon(0.9952, 2, 24, 237), Horizon(0.962, 1, 12, 237), Horizon(0.99931, 24, 42, 237)};
    return image;
}

uint8_t Byte(const std::string& bytes, size_t pos) { return static_cast<uint8_t>(bytes.at(pos)); }

std::string Hex(const std::string& bytes, size_t pos, size_t len)
{
    std::string out;
    for (size_t i{0}; i < len; ++i) out += strprintf("%02x", Byte(bytes, pos + i));
    return out;
}

class EstimatesFileTest : public testing::Test
{
protected:
    test::TempDir dir;
    const fs::path path{dir.path() / "fees" / "block_policy_estimates.dat"};
    const std::string fresh_bytes{test::WrittenBytes(CBlockPolicyEstimator{dir.path() / "absent.dat", false})};

    EstimatesFileTest() { fs::create_directories(path.parent_path()); }

    /** Loads the bytes as the estimates file; `warning` is the reader's complaint, empty when it must accept. */
    void ExpectLoad(const std::string& bytes, const std::string& warning, const std::string& label)
    {
        test::WriteFile(path, bytes);
        test::LogCapture capture;
        const CBlockPolicyEstimator estimator{path, false};
        if (warning.empty()) {
            EXPECT_THAT(capture.Lines(), Not(Contains(HasSubstr("Unable to read")))) << label;
            EXPECT_EQ(test::WrittenBytes(estimator), bytes) << label;
        } else {
            // Stream errors carry the standard library's suffix (": iostream error") after their own text.
            EXPECT_THAT(capture.Lines(), Contains(HasSubstr("[warning] Unable to read policy estimator data (non-fatal): " + warning))) << label;
            EXPECT_THAT(capture.Lines(), Contains("[warning] Failed to read fee estimates from " + PathToString(path) + ". Continue anyway.\n")) << label;
            EXPECT_EQ(test::WrittenBytes(estimator), fresh_bytes) << label;
        }
    }
};

TEST_F(EstimatesFileTest, FreshEstimatorLayout)
{
    const std::string& bytes{fresh_bytes};
    ASSERT_EQ(bytes.size(), 309'269u);
    EXPECT_EQ(Hex(bytes, 0, 4), "8cba0400");
    EXPECT_EQ(Hex(bytes, 4, 12), std::string(24, '0')); // best seen height and range 0, 0
    EXPECT_EQ(Byte(bytes, 16), 237);
    EXPECT_EQ(Hex(bytes, 17, 8), "0000000000005940");
    EXPECT_EQ(Hex(bytes, 17 + 236 * 8, 8), "2e9f87a2ae427d54");
    // Each horizon record opens with its decay and scale: medium, short, long.
    EXPECT_EQ(Hex(bytes, 1913, 12), "9b559fabadd8ef3f02000000");
    EXPECT_EQ(Hex(bytes, 96'777, 12), "62105839b4c8ee3f01000000");
    EXPECT_EQ(Hex(bytes, 146'113, 12), "b51a12f758faef3f18000000");
    // The rest of the medium record: two per-bucket vectors of zeros, then 24 periods of each table.
    EXPECT_EQ(Byte(bytes, 1913 + 12), 237);
    EXPECT_EQ(Byte(bytes, 1913 + 12 + 1897 * 2), 24);
}

TEST_F(EstimatesFileTest, WriteThenReadIsBitExactWithAnEmptyRing)
{
    CBlockPolicyEstimator source{dir.path() / "absent.dat", false};
    // Statistics with every kind of value: confirmations, decay, and failures, as FlushAll counts the
    // transactions it still tracks (those at 150 never confirm).
    uint32_t n{0};
    const auto tx{[&] {
        CMutableTransaction mtx;
        mtx.nLockTime = ++n;
        return MakeTransactionRef(std::move(mtx));
    }};
    for (uint32_t h{0}; h < 40; ++h) {
        std::vector<RemovedMempoolTransactionInfo> block;
        for (CAmount rate : {150, 2500, 40'000}) {
            const CTransactionRef t{tx()};
            source.processTransaction({.info = {t, rate, 1000, h}, .limits_bypassed = false, .submitted_in_package = false,
                                       .chainstate_is_current = true, .has_no_mempool_parents = true});
            if (rate > 1000) block.push_back({.info = {t, rate, 1000, h}});
        }
        source.processBlock(block, h + 1);
    }
    source.FlushAll();
    EXPECT_TRUE(BlockPolicyEstimatorTestAccess::TrackedPerBucket(source).empty());
    const std::string written{test::ReadFile(dir.path() / "absent.dat")};
    EXPECT_EQ(written, test::WrittenBytes(source));

    test::WriteFile(path, written);
    const CBlockPolicyEstimator loaded{path, false};
    EXPECT_EQ(test::WrittenBytes(loaded), written);
    for (const EstimateHorizon horizon : {EstimateHorizon::SHORT, EstimateHorizon::MEDIUM, EstimateHorizon::LONG}) {
        BlockPolicyEstimatorTestAccess::WithStats(loaded, horizon, [](const TxConfirmStats& stats) {
            for (const long count : TxConfirmStatsTestAccess::UnconfirmedPerBucket(stats)) EXPECT_EQ(count, 0);
            return 0;
        });
    }
    EXPECT_TRUE(BlockPolicyEstimatorTestAccess::TrackedPerBucket(loaded).empty());
}

TEST_F(EstimatesFileTest, ReaderRulesWithTheirMessages)
{
    const std::string range_error{"Corrupt estimates file. Historical block range for estimates is invalid"};
    const std::string bucket_count_error{"Corrupt estimates file. Must have between 2 and 1000 feerate buckets"};
    const std::string bounds_error{"Corrupt estimates file. Feerate buckets must ascend strictly and end at or above 1e99"};
    const std::string decay_error{"Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)"};
    const std::string confirms_error{"Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms"};
    const std::string averages_error{"Corrupt estimates file. Averages must be finite and non-negative"};
    const std::string order_error{"Corrupt estimates file. Horizons must cover short <= medium <= long confirms"};
    const double nan{std::numeric_limits<double>::quiet_NaN()};
    const double inf{std::numeric_limits<double>::infinity()};
    const auto resize_buckets{[](FileImage& f, std::vector<double> bounds) {
        f.buckets = std::move(bounds);
        for (HorizonImage& h : f.horizons) h = Horizon(h.decay, h.scale, h.conf.size(), f.buckets.size());
    }};
    struct Case {
        const char* label;
        std::function<void(FileImage&)> change;
        std::string warning; // empty: accepted
    };
    const std::vector<Case> cases{
        {"valid", [](FileImage&) {}, ""},
        {"version + 1", [](FileImage& f) { f.version = 309901; }, "File version (309901) too high to be read."},
        {"version - 1", [](FileImage& f) { f.version = 309899; }, "File version (309899) incompatible: Too old to be read"},
        {"version 0", [](FileImage& f) { f.version = 0; }, "File version (0) incompatible: Too old to be read"},
        {"version -1", [](FileImage& f) { f.version = -1; }, "File version (-1) incompatible: Too old to be read"},
        {"range 10..9", [](FileImage& f) { f.first = 10; f.last = 9; }, range_error},
        {"best below range", [](FileImage& f) { f.best = 5; f.first = 1; f.last = 9; }, range_error},
        {"range 0..0", [](FileImage& f) { f.first = 0; f.last = 0; f.best = 77; }, ""},
        {"range ending at best", [](FileImage& f) { f.last = f.best; }, ""},
        {"one bucket", [&](FileImage& f) { resize_buckets(f, {1e99}); }, bucket_count_error},
        {"two buckets", [&](FileImage& f) { resize_buckets(f, {100, 1e99}); }, ""},
        {"repeated bound", [&](FileImage& f) { resize_buckets(f, {100, 100, 1e99}); }, bounds_error},
        {"descending bounds", [&](FileImage& f) { resize_buckets(f, {1000, 100, 1e99}); }, bounds_error},
        {"NaN bound", [&](FileImage& f) { resize_buckets(f, {nan, 100, 1e99}); }, bounds_error},
        {"infinite bound before the last", [&](FileImage& f) { resize_buckets(f, {100, inf, inf}); }, bounds_error},
        {"last bound below 1e99", [&](FileImage& f) { resize_buckets(f, {100, 1e98}); }, bounds_error},
        {"last bound NaN", [&](FileImage& f) { resize_buckets(f, {100, nan}); }, bounds_error},
        {"last bound infinite", [&](FileImage& f) { resize_buckets(f, {100, inf}); }, ""},
        {"decay 0", [](FileImage& f) { f.shortH().decay = 0; }, decay_error},
        {"decay 1", [](FileImage& f) { f.medium().decay = 1; }, decay_error},
        {"decay NaN", [&](FileImage& f) { f.longH().decay = nan; }, decay_error},
        {"decay negative", [](FileImage& f) { f.shortH().decay = -0.5; }, decay_error},
        {"scale 0", [](FileImage& f) { f.medium().scale = 0; }, "Corrupt estimates file. Scale must be non-zero"},
        {"fee-rate sums short", [](FileImage& f) { f.shortH().feerateSums.pop_back(); }, "Corrupt estimates file. Mismatch in feerate average bucket count"},
        {"counts long", [](FileImage& f) { f.longH().txCounts.push_back(1); }, "Corrupt estimates file. Mismatch in tx count bucket count"},
        {"no periods", [](FileImage& f) { f.shortH().conf.clear(); f.shortH().fail.clear(); }, confirms_error},
        {"24 x 43", [](FileImage& f) { f.longH() = Horizon(0.99931, 24, 43, 3); }, confirms_error},
        {"1 x 1008", [](FileImage& f) { f.longH() = Horizon(0.99931, 1, 1008, 3); }, ""},
        {"scale overflowing 32 bits", [](FileImage& f) { f.longH() = Horizon(0.99931, 0x80000000u, 2, 3); }, confirms_error},
        {"confirmation row short", [](FileImage& f) { f.medium().conf[1].pop_back(); }, "Corrupt estimates file. Mismatch in feerate conf average bucket count"},
        {"failure rows fewer", [](FileImage& f) { f.medium().fail.pop_back(); }, "Corrupt estimates file. Mismatch in confirms tracked for failures"},
        {"failure row long", [](FileImage& f) { f.longH().fail[0].push_back(0); }, "Corrupt estimates file. Mismatch in one of failure average bucket counts"},
        {"NaN sum", [&](FileImage& f) { f.shortH().feerateSums[1] = nan; }, averages_error},
        {"infinite count", [&](FileImage& f) { f.medium().txCounts[0] = inf; }, averages_error},
        {"negative confirmation", [](FileImage& f) { f.longH().conf[1][2] = -1; }, averages_error},
        {"negative zero is zero", [](FileImage& f) { f.longH().conf[1][2] = -0.0; }, ""},
        {"NaN failure", [&](FileImage& f) { f.medium().fail[0][0] = nan; }, averages_error},
        {"short longer than medium", [](FileImage& f) { f.shortH() = Horizon(0.962, 5, 1, 3); }, order_error},
        {"medium longer than long", [](FileImage& f) { f.medium() = Horizon(0.9952, 3, 3, 3); }, order_error},
        {"equal horizons", [](FileImage& f) { f.shortH() = f.medium() = f.longH(); }, ""},
    };
    for (const Case& c : cases) {
        FileImage image{SmallImage()};
        c.change(image);
        ExpectLoad(image.Bytes(), c.warning, c.label);
    }
}

TEST_F(EstimatesFileTest, BucketCountBounds)
{
    for (const size_t count : {size_t{2}, size_t{1000}, size_t{1001}}) {
        FileImage image{SmallImage()};
        image.buckets.clear();
        for (size_t i{0}; i + 1 < count; ++i) image.buckets.push_back(100.0 + i);
        image.buckets.push_back(1e99);
        for (HorizonImage& h : image.horizons) h = Horizon(h.decay, h.scale, h.conf.size(), count);
        ExpectLoad(image.Bytes(), count > 1000 ? "Corrupt estimates file. Must have between 2 and 1000 feerate buckets" : "",
                   std::to_string(count));
    }
}

TEST_F(EstimatesFileTest, BuiltInShapeRoundTrips)
{
    const FileImage image{BuiltInImage()};
    const std::string bytes{image.Bytes()};
    EXPECT_EQ(bytes.size(), fresh_bytes.size());
    ExpectLoad(bytes, "", "built-in shape");
}

TEST_F(EstimatesFileTest, ACutAnywhereLeavesTheEstimatorAsItWas)
{
    // An estimator that has loaded one file keeps it through any number of broken ones.
    const std::string whole{SmallImage().Bytes()};
    test::WriteFile(path, whole);
    CBlockPolicyEstimator estimator{path, false};
    ASSERT_EQ(test::WrittenBytes(estimator), whole);
    const fs::path cut_path{dir.path() / "cut.dat"};
    test::LogCapture capture;
    for (size_t size{0}; size < whole.size(); ++size) {
        test::WriteFile(cut_path, whole.substr(0, size));
        AutoFile file{OpenCFile(cut_path, "rb")};
        EXPECT_FALSE(estimator.Read(file)) << size;
        EXPECT_EQ(test::WrittenBytes(estimator), whole) << size;
    }
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("[warning] Unable to read policy estimator data (non-fatal): AutoFile::read: end of file")));
    // Bytes after the last record are not read.
    test::WriteFile(cut_path, whole + "trailing");
    AutoFile file{OpenCFile(cut_path, "rb")};
    EXPECT_TRUE(estimator.Read(file));
}

TEST_F(EstimatesFileTest, AForgedCountFailsAtTheEndOfTheData)
{
    const std::string whole{SmallImage().Bytes()};
    // The bucket count claims 0x2000000 entries (the most a count may hold); the data ends long before.
    std::string forged{whole.substr(0, 16) + std::string("\xfe\x00\x00\x00\x02", 5) + whole.substr(17)};
    ExpectLoad(forged, "AutoFile::read: end of file", "forged count");
    std::string too_large{whole.substr(0, 16) + std::string("\xfe\x01\x00\x00\x02", 5) + whole.substr(17)};
    ExpectLoad(too_large, "ReadCompactSize(): size too large", "count above the limit");
    std::string non_canonical{whole.substr(0, 16) + std::string("\xfd\x03\x00", 3) + whole.substr(17)};
    ExpectLoad(non_canonical, "non-canonical ReadCompactSize()", "non-canonical count");
}

TEST_F(EstimatesFileTest, EveryValueOfAWideRowIsChecked)
{
    // Rows of the built-in width are screened several values at a time with a per-value rest: a value
    // at each kind of position, first, inside and at the end of a group, and in the rest.
    const double nan{std::numeric_limits<double>::quiet_NaN()};
    const double inf{std::numeric_limits<double>::infinity()};
    const double denormal{std::numeric_limits<double>::denorm_min()};
    const std::string averages_error{"Corrupt estimates file. Averages must be finite and non-negative"};
    struct Case {
        const char* label;
        double value;
        bool valid;
    };
    const std::vector<Case> cases{
        {"NaN", nan, false},
        {"negative NaN", -nan, false},
        {"infinity", inf, false},
        {"negative infinity", -inf, false},
        {"minus one", -1, false},
        {"negative denormal", -denormal, false},
        {"negative zero", -0.0, true},
        {"largest finite", std::numeric_limits<double>::max(), true},
        {"denormal", denormal, true},
    };
    for (const size_t pos : {size_t{0}, size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{200}, size_t{223}, size_t{224}, size_t{236}}) {
        for (const Case& c : cases) {
            FileImage image{BuiltInImage()};
            image.longH().conf[7][pos] = c.value;
            ExpectLoad(image.Bytes(), c.valid ? "" : averages_error, std::string{c.label} + " at " + std::to_string(pos));
        }
    }
}

TEST_F(EstimatesFileTest, ReadsAcrossShapesReplaceEverything)
{
    // Each file is read into the estimator that holds the one before: the same shape is copied
    // over the statistics in place, another shape replaces them.
    FileImage other_values{BuiltInImage()};
    other_values.best = 500;
    other_values.longH().conf[3][100] = 7.25;
    FileImage long_1008{BuiltInImage()};
    long_1008.longH() = Horizon(0.99931, 1, 1008, 237);
    FileImage other_bounds{BuiltInImage()};
    other_bounds.buckets[5] = std::nextafter(other_bounds.buckets[5], 0.0);
    FileImage small_other{SmallImage()};
    small_other.shortH().txCounts[2] = 0;
    CBlockPolicyEstimator estimator{dir.path() / "absent.dat", false};
    for (const FileImage& image : {BuiltInImage(), other_values, SmallImage(), small_other, BuiltInImage(), long_1008,
                                   BuiltInImage(), other_bounds, BuiltInImage()}) {
        const std::string bytes{image.Bytes()};
        test::WriteFile(path, bytes);
        AutoFile file{OpenCFile(path, "rb")};
        ASSERT_TRUE(estimator.Read(file));
        EXPECT_TRUE(test::WrittenBytes(estimator) == bytes);
        EXPECT_EQ(BlockPolicyEstimatorTestAccess::BucketCount(estimator), image.buckets.size());
    }
}

TEST_F(EstimatesFileTest, ReadingEmptiesTheRingOrLeavesItWhole)
{
    CBlockPolicyEstimator estimator{dir.path() / "absent.dat", false};
    uint32_t n{0};
    // Transactions enter at every height and only some confirm, so that many ring slots hold counts,
    // among them slots a block has already cleared and refilled.
    const auto feed{[&](uint32_t from, uint32_t to) {
        for (uint32_t h{from}; h < to; ++h) {
            std::vector<RemovedMempoolTransactionInfo> block;
            for (CAmount rate : {300, 5000, 90'000}) {
                CMutableTransaction mtx;
                mtx.nLockTime = ++n;
                const CTransactionRef t{MakeTransactionRef(std::move(mtx))};
                estimator.processTransaction({.info = {t, rate, 1000, h}, .limits_bypassed = false, .submitted_in_package = false,
                                              .chainstate_is_current = true, .has_no_mempool_parents = true});
                if (rate > 1000 && h % 3 == 0) block.push_back({.info = {t, rate, 1000, h}});
            }
            estimator.processBlock(block, h + 1);
        }
    }};
    const auto unconfirmed{[&] {
        std::vector<std::vector<long>> counts;
        for (const EstimateHorizon horizon : {EstimateHorizon::SHORT, EstimateHorizon::MEDIUM, EstimateHorizon::LONG}) {
            counts.push_back(BlockPolicyEstimatorTestAccess::WithStats(estimator, horizon, [](const TxConfirmStats& stats) {
                return TxConfirmStatsTestAccess::UnconfirmedPerBucket(stats);
            }));
        }
        return counts;
    }};
    const auto all_zero{[](const std::vector<std::vector<long>>& counts) {
        for (const auto& horizon : counts) {
            for (const long c : horizon) {
                if (c != 0) return false;
            }
        }
        return true;
    }};
    const std::string bytes{BuiltInImage().Bytes()};
    FileImage broken_image{BuiltInImage()};
    broken_image.longH().fail.back().back() = -1; // the last value of the file
    const std::string broken{broken_image.Bytes()};
    const auto read{[&](const std::string& file_bytes) {
        test::WriteFile(path, file_bytes);
        AutoFile file{OpenCFile(path, "rb")};
        return estimator.Read(file);
    }};

    for (const auto& [from, to] : {std::pair{0u, 60u}, std::pair{61u, 1200u}}) {
        feed(from, to);
        const auto before{unconfirmed()};
        ASSERT_FALSE(all_zero(before));
        const std::string written_before{test::WrittenBytes(estimator)};
        EXPECT_FALSE(read(broken));
        EXPECT_EQ(unconfirmed(), before);
        EXPECT_TRUE(test::WrittenBytes(estimator) == written_before);

        EXPECT_TRUE(read(bytes));
        EXPECT_TRUE(all_zero(unconfirmed()));
        // This run's own block range is written in place of the file's (bytes 8 to 16): the rest is the file.
        const std::string written{test::WrittenBytes(estimator)};
        EXPECT_TRUE(written.substr(0, 8) == bytes.substr(0, 8) && written.substr(16) == bytes.substr(16));
    }
}

TEST_F(EstimatesFileTest, StaleFilesAreSkippedUnlessAccepted)
{
    const std::string bytes{SmallImage().Bytes()};
    struct Case {
        int hours_old;
        bool accept_stale;
        bool loaded;
    };
    for (const Case& c : {Case{0, false, true}, Case{59, false, true}, Case{61, false, false}, Case{61, true, true},
                          Case{24 * 365, true, true}}) {
        test::WriteFile(path, bytes);
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours{c.hours_old} - std::chrono::minutes{1});
        test::LogCapture capture;
        const CBlockPolicyEstimator estimator{path, c.accept_stale};
        EXPECT_EQ(test::WrittenBytes(estimator), c.loaded ? bytes : fresh_bytes) << c.hours_old << " " << c.accept_stale;
        if (!c.loaded) {
            EXPECT_THAT(capture.Lines(), Contains(strprintf("[warning] Fee estimation file %s too old (age=%d > 60 hours) and will not be used to avoid serving stale estimates.\n",
                                                            PathToString(path), c.hours_old)));
        }
    }
}

TEST_F(EstimatesFileTest, AMissingFileIsNoError)
{
    test::LogCapture capture;
    const CBlockPolicyEstimator estimator{path, false};
    EXPECT_EQ(test::WrittenBytes(estimator), fresh_bytes);
    EXPECT_THAT(capture.Lines(), Contains(PathToString(path) + " is not found. Continue anyway.\n"));
}

TEST_F(EstimatesFileTest, FlushCreatesTheDirectoryAndReplacesTheFile)
{
    const fs::path nested{dir.path() / "a" / "b" / "estimates.dat"};
    CBlockPolicyEstimator estimator{nested, false};
    test::LogCapture capture;
    capture.logger().EnableCategory(BCLog::ESTIMATEFEE);
    estimator.FlushFeeEstimates();
    EXPECT_EQ(test::ReadFile(nested), fresh_bytes);
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "estimates.dat.new"));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("Flushed fee estimates to " + PathToString(nested) + ".")));

    // A directory that cannot be created: a file stands in its way.
    test::WriteFile(dir.path() / "blocker", "x");
    CBlockPolicyEstimator blocked{dir.path() / "blocker" / "estimates.dat", false};
    blocked.FlushFeeEstimates();
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("[warning] Failed to create fee estimates directory " +
                                                    PathToString(dir.path() / "blocker") + ": ")));
}

/** The old file stays whole and loadable whatever stops a flush. */
class FlushFailureTest : public EstimatesFileTest
{
protected:
    // Of the built-in shape, so that rewriting it takes 309,269 bytes.
    const std::string old_bytes{BuiltInImage().Bytes()};
    const fs::path tmp_path{PathToString(path) + ".new"};

    FlushFailureTest() { test::WriteFile(path, old_bytes); }

    /** An estimator that loaded the old file and has since moved on, so that its bytes differ. */
    std::unique_ptr<CBlockPolicyEstimator> Advanced()
    {
        auto estimator{std::make_unique<CBlockPolicyEstimator>(path, false)};
        estimator->processBlock({}, 1000);
        EXPECT_NE(test::WrittenBytes(*estimator), old_bytes);
        return estimator;
    }

    void ExpectOldFileKept(const test::LogCapture& capture)
    {
        EXPECT_THAT(capture.Lines(), Contains("[warning] Failed to write fee estimates to " + PathToString(path) + ". Continue anyway.\n"));
        EXPECT_EQ(test::ReadFile(path), old_bytes);
        const CBlockPolicyEstimator reloaded{path, false};
        EXPECT_EQ(test::WrittenBytes(reloaded), old_bytes);
    }
};

TEST_F(FlushFailureTest, WriteStoppedByTheFileSizeLimit)
{
    const auto estimator{Advanced()};
    test::LogCapture capture;
    {
        const test::FileSizeLimit limit{100'000};
        estimator->FlushFeeEstimates();
    }
    ExpectOldFileKept(capture);
    EXPECT_FALSE(fs::exists(tmp_path));
    // With room again, the next flush replaces the file.
    estimator->FlushFeeEstimates();
    EXPECT_EQ(test::ReadFile(path), test::WrittenBytes(*estimator));
}

TEST_F(FlushFailureTest, NewFileCannotBeCreated)
{
    const auto estimator{Advanced()};
    fs::create_directories(tmp_path / "occupied");
    test::LogCapture capture;
    estimator->FlushFeeEstimates();
    ExpectOldFileKept(capture);
}

TEST_F(FlushFailureTest, RenameFails)
{
    // A directory in the file's place cannot be replaced by a file: the rename fails after a complete write.
    const fs::path occupied{dir.path() / "occupied"};
    fs::create_directories(occupied / "inside");
    CBlockPolicyEstimator estimator{occupied, false};
    test::LogCapture capture;
    estimator.FlushFeeEstimates();
    EXPECT_THAT(capture.Lines(), Contains("[warning] Failed to write fee estimates to " + PathToString(occupied) + ". Continue anyway.\n"));
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));
    EXPECT_FALSE(fs::exists(PathToString(occupied) + ".new"));
}

} // namespace
