#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrabel {

using CsvRow = std::vector<std::string>;

// Whether a spreadsheet would run the text as a formula: its first character, leading white
// space skipped, is one of "=+-@", or it starts with a tab or a line break.
bool reads_as_formula(std::string_view text);

// The text a spreadsheet shows as written: after an apostrophe when it reads as a formula.
std::string spreadsheet_text(std::string text);

// One row: every field as spreadsheet_text makes it, quoted only when it holds a comma, a
// double quote, CR or LF (inner quotes doubled), ended by CR LF. Every CSV the program writes
// goes through this rule, since a person may open any of them in a spreadsheet.
std::string csv_row(const CsvRow& fields);

// One field as csv_row writes it, for a writer that lays out its rows in one text.
void append_csv_field(std::string& out, std::string_view field);

// A report for spreadsheets: UTF-8 byte order mark, header row, then the rows. Written directly.
void write_csv_report(const std::filesystem::path& path, const CsvRow& header,
                      const std::vector<CsvRow>& rows);

// Appends one row to an append-only log (no header, no byte order mark), opening the file
// for this row alone, as open_for_writing does, so that a crash never loses earlier rows.
// Throws FileSystemError.
void append_csv_row(const std::filesystem::path& path, const CsvRow& fields);

}  // namespace kestrabel
