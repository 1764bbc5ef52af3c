// Joining lists, as method definitions combine shared lists of argument and
// result descriptions with their own.
//
// Thread-safety: pure functions.
#ifndef QUENTA_UTIL_VECTOR_H
#define QUENTA_UTIL_VECTOR_H

#include <vector>

/**
 * `first` with copies of `second`'s entries appended in order. Entries are
 * appended one by one, so types without assignment (descriptions with const
 * fields) work too.
 */
template <typename T>
std::vector<T> ConcatVectors(std::vector<T> first, const std::vector<T>& second)
{
    first.reserve(first.size() + second.size());
    for (const T& entry : second) first.push_back(entry);
    return first;
}

#endif // QUENTA_UTIL_VECTOR_H
