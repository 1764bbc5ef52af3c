#include <node/timeoffsets.h>

#include <logging.h>
#include <node/warnings.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

void TimeOffsets::Add(std::chrono::seconds offset)
{
    LOCK(m_mutex);
    if (m_offsets.size() >= MAX_SIZE) m_offsets.pop_front();
    m_offsets.push_back(offset);
    LogDebug(BCLog::NET, "Added time offset %+ds, total samples %d\n", offset.count(), m_offsets.size());
}

std::chrono::seconds TimeOffsets::MedianOffset() const
{
    std::vector<std::chrono::seconds> sorted;
    {
        LOCK(m_mutex);
        if (m_offsets.size() < MIN_SAMPLES) return std::chrono::seconds{0};
        sorted.assign(m_offsets.begin(), m_offsets.end());
    }
    const auto middle{sorted.begin() + sorted.size() / 2};
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

bool TimeOffsets::WarnIfOutOfSync() const
{
    const std::chrono::seconds median{MedianOffset()};
    // The most negative value has no magnitude: it counts as out of sync.
    if (median != std::chrono::seconds::min() && std::chrono::abs(median) <= WARN_THRESHOLD) {
        m_warnings.Unset(node::NodeWarning::CLOCK_SKEW);
        return false;
    }
    const bilingual_str message{tinyformat::FormatTranslated(
        "Your computer's date and time appear to be more than %d minutes out of sync with the network, "
        "this may lead to consensus failure. After you've confirmed your computer's clock, this message "
        "should no longer appear when you restart your node. Without a restart, it should stop showing "
        "automatically after you've connected to a sufficient number of new outbound peers, which may "
        "take some time. You can inspect the `timeoffset` field of the `getpeerinfo` and `getnetworkinfo` "
        "RPC methods to get more info.",
        WARN_THRESHOLD.count())};
    LogWarning("%s\n", message.original);
    m_warnings.Set(node::NodeWarning::CLOCK_SKEW, message);
    return true;
}
