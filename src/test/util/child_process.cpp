#include <test/util/child_process.h>

#include <cstdio>
#include <cstdlib>

namespace test {

void RunChild(const std::function<std::string()>& body)
{
    const std::string error{body()};
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::_Exit(1);
    }
    std::_Exit(0);
}

} // namespace test
