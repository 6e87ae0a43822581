// A small CSV reader and writer: comma-separated, double-quote quoting (RFC 4180).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::indexers::csv {

using Record = std::vector<std::string>;

// Reads every record of `text`, leniently: quoted fields may hold commas, doubled quotes and
// line breaks; a quote inside an unquoted field is kept as text; records end at LF or CRLF;
// empty lines are skipped. Records may differ in length: callers check the field count.
std::vector<Record> read_records(std::string_view text);

// One record as a line of CSV text without a line terminator; a field is quoted only when it
// holds a comma, a quote, CR or LF (or when it is the only field and empty).
std::string write_record(const Record& record);

}  // namespace korvane::indexers::csv
