// A registry set up as a node's for tests of start-up steps that read paths:
// regtest selected, the data directory in a fresh temporary directory, the
// configuration files read, and the path options (-datadir, -blocksdir, -pid,
// -conf, -includeconf) registered.
//
// Thread-safety: one test thread.
#ifndef QUENTA_TEST_UTIL_NODE_DIRS_H
#define QUENTA_TEST_UTIL_NODE_DIRS_H

#include <common/args.h>
#include <test/util/temp_dir.h>
#include <util/fs.h>

#include <string>
#include <vector>

namespace test {

class NodeDirs
{
public:
    NodeDirs();

    /** Parses the words as a command line after "-datadir=<temp>/data", reads the configuration files and
     *  creates the network data directory. */
    void Parse(const std::vector<std::string>& words);

    const fs::path& temp() const { return m_temp.path(); }
    /** The base data directory. */
    fs::path datadir() const { return m_temp.path() / "data"; }

    ArgsManager args;

private:
    TempDir m_temp;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_NODE_DIRS_H
