#include <net_payloads.h>

#include <streams.h>

std::optional<FeaturePayload> ReadFeaturePayload(std::span<const std::byte> payload)
{
    SpanReader reader{payload};
    FeaturePayload feature;
    try {
        reader >> feature;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    if (feature.id.size() < MIN_FEATURE_ID_LENGTH || !reader.empty()) return std::nullopt;
    return feature;
}
