// Rows of a published CSV vector file (a header line, then one record per
// line, no quoting), each as a map from column name to field text.
#ifndef QUENTA_TEST_UTIL_CSV_H
#define QUENTA_TEST_UTIL_CSV_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test {

using CsvRow = std::map<std::string, std::string>;

/** Every non-empty record of a vector file; fails the calling test on a record of the wrong width. */
std::vector<CsvRow> ReadCsvVectors(std::string_view file_name);

} // namespace test

#endif // QUENTA_TEST_UTIL_CSV_H
