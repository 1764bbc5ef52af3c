// Drives the HTTP request parser the way a connection does, with the bytes
// arriving in pieces, and records how the parse ended, so that tests and fuzz
// targets can compare a request fed at once with the same bytes split anywhere.
#ifndef QUENTA_TEST_UTIL_HTTP_PARSE_H
#define QUENTA_TEST_UTIL_HTTP_PARSE_H

#include <httprequest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

/** Where a parse stopped: the request's state and fields, or the error, and the bytes left in the buffer. */
struct HTTPParseOutcome {
    HTTPParseState state{HTTPParseState::REQUEST_LINE};
    std::string error{};
    bool too_large{false};
    HTTPMethod method{HTTPMethod::UNKNOWN};
    std::string target{};
    int minor{1};
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string rest{};

    bool operator==(const HTTPParseOutcome&) const = default;
};

/**
 * Feeds `input` to a new request: first pieces of the given sizes (cut at the end of the input),
 * then whatever is left at once, parsing after each piece. Stops at the first error.
 */
HTTPParseOutcome ParseInPieces(std::string_view input, std::span<const size_t> pieces = {});

/** Feeds `input` in pieces of `step` bytes. */
HTTPParseOutcome ParseInSteps(std::string_view input, size_t step);

} // namespace test

#endif // QUENTA_TEST_UTIL_HTTP_PARSE_H
