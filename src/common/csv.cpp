#include "common/csv.h"

#include <cstdio>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"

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
    const std::string line = csv_row(fields);
#ifdef _WIN32
    FILE* file = _wfopen(path.c_str(), L"ab");
#else
    FILE* file = std::fopen(path.c_str(), "ab");
#endif
    if (file == nullptr) throw FileSystemError("Could not append to " + path_text(path) + ".");
    bool ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) throw FileSystemError("Could not append to " + path_text(path) + ".");
}

}  // namespace kestrabel
