// The code paths of the ChaCha20-Poly1305 AEAD (which ChaCha20 routines and
// which Poly1305 bulk routine are in use), for tests and fuzz targets that
// force each in turn and compare it with the portable one.
//
// Thread-safety: a path is process-wide; use from one thread.
#ifndef QUENTA_TEST_UTIL_AEAD_PATHS_H
#define QUENTA_TEST_UTIL_AEAD_PATHS_H

#include <crypto/chacha20_impl.h>
#include <crypto/poly1305_impl.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace test {

struct AeadPath {
    std::string name;
    std::vector<chacha20_impl::Routine> chacha20; //!< widest first, ending with a one-block routine
    poly1305_impl::BlocksFn poly1305;            //!< null: block by block only
};

/** Test output names a path by its name. */
inline void PrintTo(const AeadPath& path, std::ostream* os) { *os << path.name; }

/**
 * The portable path first (scalar ChaCha20, Poly1305 block by block), then
 * every ChaCha20 routine and every Poly1305 bulk routine of this processor,
 * each in at least one path.
 */
inline std::vector<AeadPath> AeadPaths()
{
    const auto chacha20{chacha20_impl::Available()};
    const auto poly1305{poly1305_impl::Available()};
    std::vector<AeadPath> paths{{"portable", {chacha20.front()}, nullptr}};
    const std::size_t count{std::max(chacha20.size(), poly1305.size())};
    for (std::size_t i = 0; i < count; ++i) {
        const chacha20_impl::Routine& c{chacha20[i % chacha20.size()]};
        AeadPath path{c.name, {c}, nullptr};
        if (c.lanes > 1) path.chacha20.push_back(chacha20.front());
        if (!poly1305.empty()) {
            const poly1305_impl::Routine& p{poly1305[i % poly1305.size()]};
            path.name += std::string{"_"} + p.name;
            path.poly1305 = p.fn;
        }
        paths.push_back(path);
    }
    return paths;
}

/** Puts a path in use for its lifetime, then restores the default choice. */
class UseAeadPath
{
public:
    explicit UseAeadPath(const AeadPath& path)
    {
        chacha20_impl::SetSelectedForTesting(path.chacha20);
        poly1305_impl::SetSelectedForTesting(path.poly1305);
    }
    ~UseAeadPath()
    {
        chacha20_impl::SetSelectedForTesting({});
        const auto poly1305{poly1305_impl::Available()};
        poly1305_impl::SetSelectedForTesting(poly1305.empty() ? nullptr : poly1305.back().fn);
    }
    UseAeadPath(const UseAeadPath&) = delete;
    UseAeadPath& operator=(const UseAeadPath&) = delete;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_AEAD_PATHS_H
