#include <test/util/vectors.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace test {

std::filesystem::path VectorPath(std::string_view file_name)
{
    return std::filesystem::path{QUENTA_VECTORS_DIR} / std::string{file_name};
}

std::string ReadVectorFile(std::string_view file_name)
{
    const auto path{VectorPath(file_name)};
    std::ifstream in{path, std::ios::binary};
    EXPECT_TRUE(in.good()) << "cannot open test vectors at " << path;
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

} // namespace test
