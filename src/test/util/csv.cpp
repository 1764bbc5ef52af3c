#include <test/util/csv.h>

#include <test/util/vectors.h>

#include <gtest/gtest.h>

#include <sstream>

namespace test {

namespace {
std::vector<std::string> SplitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string::size_type start{0};
    while (true) {
        const auto comma{line.find(',', start)};
        fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}
} // namespace

std::vector<CsvRow> ReadCsvVectors(std::string_view file_name)
{
    std::stringstream file{ReadVectorFile(file_name)};
    std::string line;
    std::vector<CsvRow> rows;
    if (!std::getline(file, line)) {
        ADD_FAILURE() << file_name << " has no header line";
        return rows;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> header{SplitFields(line)};
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> fields{SplitFields(line)};
        if (fields.size() != header.size()) {
            ADD_FAILURE() << file_name << ": record of " << fields.size() << " fields: " << line;
            continue;
        }
        CsvRow& row{rows.emplace_back()};
        for (size_t i = 0; i < header.size(); ++i) row[header[i]] = fields[i];
    }
    return rows;
}

} // namespace test
