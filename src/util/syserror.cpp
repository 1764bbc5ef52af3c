#include <util/syserror.h>

#include <array>
#include <cstring>

namespace {
// strerror_r comes in two shapes: the XSI one returns 0 and fills the buffer,
// the GNU one returns the text (which may or may not be the buffer).
[[maybe_unused]] const char* StrerrorResult(int ret, const char* buf) { return ret == 0 ? buf : nullptr; }
[[maybe_unused]] const char* StrerrorResult(const char* ret, const char*) { return ret; }

bool SystemKnowsError(int errnum)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // The GNU strerror_r invents "Unknown error N" instead of failing; the
    // name table tells whether the number is a real error.
    return strerrorname_np(errnum) != nullptr;
#else
    (void)errnum;
    return true;
#endif
}
} // namespace

std::string SysErrorText(int errnum)
{
    const std::string number{std::to_string(errnum)};
    std::array<char, 256> buf{};
    const char* text{SystemKnowsError(errnum) ? StrerrorResult(strerror_r(errnum, buf.data(), buf.size()), buf.data()) : nullptr};
    if (text == nullptr || *text == '\0') return "Unknown error (" + number + ")";
    return std::string{text} + " (" + number + ")";
}

std::string NetworkErrorText(int code)
{
    return SysErrorText(code);
}
