// Direct access to the option registry's stored values, for tests that fill
// or inspect the setting sources and section records without the readers.
//
// Thread-safety: none; tests use it on one thread, without the registry's lock.
#ifndef QUENTA_TEST_UTIL_ARGS_TEST_ACCESS_H
#define QUENTA_TEST_UTIL_ARGS_TEST_ACCESS_H

#include <common/args.h>

#include <vector>

class ArgsManagerTestAccess
{
public:
    static common::SettingsStore& Sources(ArgsManager& args) NO_THREAD_SAFETY_ANALYSIS { return args.m_sources; }
    static std::vector<ConfigSectionRecord>& SectionRecords(ArgsManager& args) NO_THREAD_SAFETY_ANALYSIS
    {
        return args.m_section_records;
    }
};

#endif // QUENTA_TEST_UTIL_ARGS_TEST_ACCESS_H
