// The two-column layout of RPC help: a left column with the JSON shape or
// an argument's name and a right column with its type and description,
// aligned four spaces after the widest left text.
//
// Thread-safety: a plain value built and read by one thread.
#ifndef QUENTA_RPC_HELP_SECTIONS_H
#define QUENTA_RPC_HELP_SECTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RPCArg;

/** Where an entry stands: its lines end with "," inside arrays and objects, and show its key inside objects. */
enum class OuterType : int32_t {
    ARRAY_ITEM = 0,
    OBJECT_MEMBER = 1,
    TOP_LEVEL = 2,
};

/** One line: a single-line left text and a right text that may span lines (or be empty). */
struct Section {
    std::string m_left;
    std::string m_right;
};

class Sections
{
public:
    /** Appends a line and widens the left column to fit it. */
    void AddSection(Section section);
    /**
     * Appends the lines that show the JSON shape of an argument's value; a
     * scalar at the top level has none (its own line is the caller's).
     */
    void AddArg(const RPCArg& arg, int indent, OuterType outer);

    bool Empty() const { return m_sections.empty(); }
    /** Removes the last character of the last line's left text: the separator after a closing member. */
    void DropLastSeparator();

    /** The lines in two columns, each ending with a line feed. */
    std::string ToString() const;

private:
    std::vector<Section> m_sections;
    size_t m_max_left{0};
};

#endif // QUENTA_RPC_HELP_SECTIONS_H
