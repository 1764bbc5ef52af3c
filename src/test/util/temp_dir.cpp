#include <test/util/temp_dir.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test {

TempDir::TempDir()
{
    std::string templ{(std::filesystem::temp_directory_path() / "quenta_test_XXXXXX").string()};
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
    m_path = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

} // namespace test
