// Numbered sequences of flat files ("blk00000.dat", "rev00001.dat", …) and
// positions inside them.
//
// A FlatFileSeq turns a position into a path, opens the file there, grows it
// in whole chunks ahead of the data and flushes or finalizes it. It knows
// nothing of the records stored in the files.
//
// Thread-safety: FlatFilePos is a plain value; FlatFileSeq is immutable and
// holds no open file, so its calls may run on any thread. Callers keep two
// calls on the same file from running at once.
#ifndef QUENTA_FLATFILE_H
#define QUENTA_FLATFILE_H

#include <serialize.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

/** A byte position in a sequence of numbered files; null when nFile is -1. */
struct FlatFilePos {
    int32_t nFile{-1};
    uint64_t nPos{0};

    FlatFilePos() = default;
    FlatFilePos(int32_t file, uint64_t pos) : nFile{file}, nPos{pos} {}

    /** Both numbers as VarInts; writing a null position is an internal error. */
    SERIALIZE_METHODS(FlatFilePos, obj)
    {
        READWRITE(Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(obj.nFile), Using<VarIntFormatter<>>(obj.nPos));
    }

    bool IsNull() const { return nFile == -1; }

    friend bool operator==(const FlatFilePos&, const FlatFilePos&) = default;

    /** "FlatFilePos(nFile=%i, nPos=%i)". */
    std::string ToString() const;
};

/** One sequence of files named `<prefix><number, at least 5 digits>.dat` in one directory. */
class FlatFileSeq
{
public:
    /** Throws std::invalid_argument "chunk_size must be positive" for a chunk size of 0. */
    FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size);

    /** The path of the file that holds `pos` (its offset is not used). */
    fs::path FilePath(const FlatFilePos& pos) const;

    /**
     * The file of `pos` opened at its offset, or null (logged) on failure. Read-write opening
     * creates a missing file and its directories. Ownership of the handle passes to the caller.
     * A failure to create the directories throws fs::filesystem_error.
     */
    [[nodiscard]] FILE* Open(const FlatFilePos& pos, bool read_only = false) const;

    /**
     * Makes the file of `pos` long enough for `add_size` more bytes at its offset, growing it
     * to the next chunk boundary. Returns the growth measured from the offset, or 0 when the
     * space was already there or could not be secured. `out_of_space` is set when the disk
     * lacks the room or refuses to reserve it; the file then keeps its length.
     */
    [[nodiscard]] size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;

    /**
     * Commits the existing file of `pos` to stable storage, first cutting it to the offset of
     * `pos` when `finalize` is set. A missing file is never re-created here: it is a failure,
     * unless the offset is 0 (nothing was stored in it yet).
     */
    [[nodiscard]] bool Flush(const FlatFilePos& pos, bool finalize = false) const;

    const fs::path& Dir() const { return m_dir; }

private:
    const fs::path m_dir;
    const char* const m_prefix;
    const size_t m_chunk_size;
};

#endif // QUENTA_FLATFILE_H
