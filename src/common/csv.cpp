#include "common/csv.h"

#include "common/atomic_file.h"

namespace kestrabel {
namespace {

// A plain loop: find_first_of searches the set with memchr once per character of the field,
// which dominated writing a large inventory.
bool needs_quotes(std::string_view field) {
    for (const char c : field) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    }
    return false;
}

}  // namespace

void append_csv_field(std::string& out, std::string_view field) {
    if (!needs_quotes(field)) {
        out += field;
        return;
    }
    out += '"';
    for (size_t quote; (quote = field.find('"')) != std::string_view::npos;) {
        out.append(field.substr(0, quote + 1)).append(1, '"');
        field.remove_prefix(quote + 1);
    }
    out.append(field).append(1, '"');
}

std::string csv_row(const CsvRow& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        append_csv_field(out, fields[i]);
    }
    out += "\r\n";
    return out;
}

void write_csv_report(const std::filesystem::path& path, const CsvRow& header,
                      const std::vector<CsvRow>& rows) {
    std::string text = "\xEF\xBB\xBF";
    text += csv_row(header);
    for (const auto& row : rows)
        text += csv_row(row);
    write_text_file(path, text);
}

void append_csv_row(const std::filesystem::path& path, const CsvRow& fields) {
    append_text_file(path, csv_row(fields));
}

}  // namespace kestrabel
