// A small CSV reader and writer: comma-separated, double-quote quoting (RFC 4180).
#include "indexers/csv.h"

namespace korvane::indexers::csv {

std::vector<Record> read_records(std::string_view text) {
  std::vector<Record> records;
  Record record;
  std::string field;
  bool in_quotes = false;
  bool field_started = false;  // the record has content (so an empty line is no record)
  auto end_field = [&] {
    record.push_back(std::move(field));
    field.clear();
  };
  auto end_record = [&] {
    if (field_started || !record.empty()) {
      end_field();
      records.push_back(std::move(record));
    }
    record.clear();
    field_started = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    switch (c) {
      case '"':
        // A quote opens quoting only at the start of a field; elsewhere it is text.
        if (field.empty()) {
          in_quotes = true;
        } else {
          field += c;
        }
        field_started = true;
        break;
      case ',':
        end_field();
        field_started = true;
        break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        end_record();
        break;
      case '\n':
        end_record();
        break;
      default:
        field += c;
        field_started = true;
    }
  }
  end_record();
  return records;
}

std::string write_record(const Record& record) {
  std::string out;
  bool first = true;
  for (const auto& f : record) {
    if (!first) out += ',';
    first = false;
    bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (record.size() == 1 && f.empty());
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace korvane::indexers::csv
