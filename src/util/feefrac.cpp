#include <util/feefrac.h>

#include <util/check.h>

#include <cstddef>
#include <vector>

namespace {

/** A corner of a diagram. Whole diagrams can exceed the widths of one chunk. */
struct DiagramPoint {
    int64_t size;
    __int128 fee;
};

std::vector<DiagramPoint> CumulativePoints(std::span<const FeeFrac> chunks)
{
    std::vector<DiagramPoint> points;
    points.reserve(chunks.size() + 1);
    DiagramPoint total{0, 0};
    points.push_back(total);
    for (const FeeFrac& chunk : chunks) {
        Assume(chunk.size > 0);
        total.size += chunk.size;
        total.fee += chunk.fee;
        points.push_back(total);
    }
    return points;
}

/**
 * Compares every corner of `p` with the line of `q` at the same size, and
 * notes where `p` lies strictly above and where strictly below. Between two
 * consecutive corners of either diagram the difference of the two is linear,
 * so the corners of both, each checked against the other, decide everything.
 */
void CompareCornersWithLine(const std::vector<DiagramPoint>& p, const std::vector<DiagramPoint>& q, bool& p_above,
                            bool& p_below)
{
    size_t seg{0}; // q's segment runs from q[seg] to q[seg + 1]
    for (const DiagramPoint& corner : p) {
        while (seg + 1 < q.size() && q[seg + 1].size < corner.size) ++seg;
        std::strong_ordering cmp{std::strong_ordering::equal};
        if (seg + 1 == q.size()) {
            cmp = corner.fee <=> q.back().fee; // beyond q's end its diagram is flat
        } else {
            const DiagramPoint& start{q[seg]};
            const DiagramPoint& end{q[seg + 1]};
            // corner.fee against start.fee + slope × (corner.size - start.size), multiplied out.
            cmp = (corner.fee - start.fee) * (end.size - start.size) <=>
                  (end.fee - start.fee) * (corner.size - start.size);
        }
        if (cmp > 0) p_above = true;
        if (cmp < 0) p_below = true;
    }
}

} // namespace

std::partial_ordering CompareFeerateDiagrams(std::span<const FeeFrac> a, std::span<const FeeFrac> b)
{
    const std::vector<DiagramPoint> points_a{CumulativePoints(a)};
    const std::vector<DiagramPoint> points_b{CumulativePoints(b)};
    bool a_above{false};
    bool b_above{false};
    CompareCornersWithLine(points_a, points_b, a_above, b_above);
    CompareCornersWithLine(points_b, points_a, b_above, a_above);
    if (a_above && b_above) return std::partial_ordering::unordered;
    if (a_above) return std::partial_ordering::greater;
    if (b_above) return std::partial_ordering::less;
    return std::partial_ordering::equivalent;
}
