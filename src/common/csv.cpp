#include "common/csv.h"

#include "common/atomic_file.h"
#include "common/utf8.h"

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

bool reads_as_formula(std::string_view text) {
    // Most cells start with a printable ASCII character, which needs no decoding.
    const unsigned char first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    if (first > 0x20 && first < 0x80) {
        return std::string_view("=+-@").find(static_cast<char>(first)) != std::string_view::npos;
    }
    const std::string_view rest = trim_leading_white_space(text);
    const bool formula =
        !rest.empty() && std::string_view("=+-@").find(rest.front()) != std::string_view::npos;
    const bool control = !text.empty() && (text[0] == '\t' || text[0] == '\r' || text[0] == '\n');
    return formula || control;
}

std::string spreadsheet_text(std::string text) {
    return reads_as_formula(text) ? "'" + text : text;
}

void append_csv_field(std::string& out, std::string_view field) {
    // The apostrophe changes nothing about the quoting, so the field is never copied.
    const bool formula = reads_as_formula(field);
    if (!needs_quotes(field)) {
        if (formula) out += '\'';
        out += field;
        return;
    }
    out += '"';
    if (formula) out += '\'';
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
