// A LevelDB environment for tests that keeps its files in memory and fails
// on request: writes and syncs of writable files, reads of random-access
// (table) files, and the creation of new files.
//
// Thread-safety: the failure switches are atomic and may be flipped while
// LevelDB's threads use the environment.
#ifndef QUENTA_TEST_UTIL_FAULT_ENV_H
#define QUENTA_TEST_UTIL_FAULT_ENV_H

#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include <atomic>
#include <memory>
#include <string>

namespace test {

class FaultEnv : public leveldb::EnvWrapper
{
public:
    FaultEnv() : FaultEnv{std::unique_ptr<leveldb::Env>{leveldb::NewMemEnv(leveldb::Env::Default())}} {}

    std::atomic<bool> fail_writes{false};
    std::atomic<bool> fail_reads{false};
    std::atomic<bool> fail_create{false};

    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override
    {
        if (fail_create) return leveldb::Status::IOError(name, "injected create failure");
        leveldb::WritableFile* base{nullptr};
        const leveldb::Status status{target()->NewWritableFile(name, &base)};
        if (!status.ok()) return status;
        *result = new Writable{base, *this};
        return status;
    }
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override
    {
        if (fail_create) return leveldb::Status::IOError(name, "injected create failure");
        leveldb::WritableFile* base{nullptr};
        const leveldb::Status status{target()->NewAppendableFile(name, &base)};
        if (!status.ok()) return status;
        *result = new Writable{base, *this};
        return status;
    }
    leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** result) override
    {
        leveldb::RandomAccessFile* base{nullptr};
        const leveldb::Status status{target()->NewRandomAccessFile(name, &base)};
        if (!status.ok()) return status;
        *result = new RandomAccess{base, *this};
        return status;
    }

private:
    explicit FaultEnv(std::unique_ptr<leveldb::Env> mem) : EnvWrapper{mem.get()}, m_mem{std::move(mem)} {}
    std::unique_ptr<leveldb::Env> m_mem;

    class Writable : public leveldb::WritableFile
    {
    public:
        Writable(leveldb::WritableFile* base, FaultEnv& env) : m_base{base}, m_env{env} {}
        leveldb::Status Append(const leveldb::Slice& data) override
        {
            return m_env.fail_writes ? leveldb::Status::IOError("injected write failure") : m_base->Append(data);
        }
        leveldb::Status Close() override { return m_base->Close(); }
        leveldb::Status Flush() override { return m_base->Flush(); }
        leveldb::Status Sync() override
        {
            return m_env.fail_writes ? leveldb::Status::IOError("injected sync failure") : m_base->Sync();
        }

    private:
        std::unique_ptr<leveldb::WritableFile> m_base;
        FaultEnv& m_env;
    };

    class RandomAccess : public leveldb::RandomAccessFile
    {
    public:
        RandomAccess(leveldb::RandomAccessFile* base, FaultEnv& env) : m_base{base}, m_env{env} {}
        leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override
        {
            if (m_env.fail_reads) return leveldb::Status::IOError("injected read failure");
            return m_base->Read(offset, n, result, scratch);
        }

    private:
        std::unique_ptr<leveldb::RandomAccessFile> m_base;
        FaultEnv& m_env;
    };
};

} // namespace test

#endif // QUENTA_TEST_UTIL_FAULT_ENV_H
