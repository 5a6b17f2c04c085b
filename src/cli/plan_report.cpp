// kestrabel-cli plan and report: the selection plan and the inventory reports of a saved
// inventory or selection queue, computed exactly as the desktop program does.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/inventory.h"
#include "cli/arguments.h"
#include "cli/commands.h"
#include "common/destination_lock.h"
#include "common/errors.h"
#include "common/json_io.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "reports/inventory_reports.h"
#include "selection/selection.h"

namespace kestrabel::cli {
namespace {
namespace fs = std::filesystem;

struct Arguments {
    std::vector<std::string> positional;
    std::optional<std::string> options_file;
    std::optional<std::string> now;
    bool reviewed = false;
};

Arguments parse_arguments(const std::vector<std::string>& args, bool takes_now,
                          bool takes_reviewed) {
    Arguments out;
    std::set<std::string> given;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.starts_with("--")) note_option(given, arg);
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value.");
            return args[++i];
        };
        if (arg == "--options") {
            out.options_file = value();
        } else if (arg == "--now" && takes_now) {
            out.now = value();
        } else if (arg == "--reviewed" && takes_reviewed) {
            out.reviewed = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("Unknown option " + arg + ".");
        } else {
            out.positional.push_back(arg);
        }
    }
    return out;
}

Json read_options(const std::string& file) {
    return read_json_object(file, "options file");
}

// Only the form the flag promises: a local date and time to whole seconds.
LocalTime parse_now(const std::string& text) {
    static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd";
    // The length is compared first, which keeps text[i] in range below. "2024-06-12T09:30" has 16
    // characters instead of 19 and fails here; "2024-13-01T00:00:00" has the right shape, so it is
    // left to read_iso_datetime to judge the values.
    bool shaped = text.size() == SHAPE.size();
    for (size_t i = 0; shaped && i < SHAPE.size(); ++i) {
        shaped = SHAPE[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == SHAPE[i];
    }
    const auto value = shaped ? read_iso_datetime(text) : std::nullopt;
    if (!value) throw UsageError("--now takes a local date and time such as 2024-06-12T09:30:00.");
    return *value;
}

int fail(const char* message, int code) {
    std::fprintf(stderr, "%s\n", printable_text(message).c_str());
    return code;
}

// The sentence every command gives a damaged inventory, then what to do about it here.
int damaged(const DamagedInventory& error) {
    std::fprintf(stderr,
                 "%s Give an inventory that kestrabel-cli scan saved, or scan again with "
                 "--refresh.\n",
                 error.what());
    return 2;
}

int usage_error(const char* message, const char* usage) {
    std::fprintf(stderr, "%s\nUsage: kestrabel-cli %s\n", printable_text(message).c_str(), usage);
    return 2;
}

void print_line(const std::string& line) {
    const std::string text = printable_text(line);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

constexpr const char* PLAN_USAGE = "plan INVENTORY [--options FILE] [--now YYYY-MM-DDTHH:MM:SS]";
constexpr const char* REPORT_USAGE = "report DESTINATION INVENTORY [--options FILE] [--reviewed]";

}  // namespace

// The options file is taken as it is: what it leaves out means months 0, no skips, uncertain
// dates included and no export formats (and, without types or folders, nothing chosen). Only
// without a file does the plan use the inventory's defaults.
int run_plan(const std::vector<std::string>& args) {
    try {
        const Arguments arguments = parse_arguments(args, true, false);
        if (arguments.positional.size() != 1) throw UsageError("plan takes one inventory file.");
        // The items are packed and each is a document only while it is read or written: a
        // large inventory is never whole in memory.
        PackedLists items = inventory_lists();
        const Json head = read_inventory(user_path(arguments.positional[0]), items);
        const SelectionIndex index(head, items);
        const Json options =
            arguments.options_file ? read_options(*arguments.options_file) : defaults(index);
        std::optional<LocalTime> now;
        if (arguments.now) now = parse_now(*arguments.now);
        write_selection(stdout, index, options, now);
        return 0;
    } catch (const UsageError& error) {
        return usage_error(error.what(), PLAN_USAGE);
    } catch (const DamagedInventory& error) {
        return damaged(error);
    } catch (const std::exception& error) {
        return fail(error.what(), 1);
    }
}

int run_report(const std::vector<std::string>& args) {
    try {
        const Arguments arguments = parse_arguments(args, false, true);
        if (arguments.positional.size() != 2) {
            throw UsageError("report takes a destination folder and an inventory file.");
        }
        const fs::path destination = user_path(arguments.positional[0]);
        const DestinationLock lock(destination, program_name());
        PackedLists items = inventory_lists();
        const Json head = read_inventory(user_path(arguments.positional[1]), items);
        const Json options =
            arguments.options_file ? read_options(*arguments.options_file) : Json(nullptr);
        print_line(path_text(write_reports(destination, head, items, options, arguments.reviewed)));
        return 0;
    } catch (const UsageError& error) {
        return usage_error(error.what(), REPORT_USAGE);
    } catch (const DamagedInventory& error) {
        return damaged(error);
    } catch (const DestinationInUse& error) {
        return fail(error.what(), 2);
    } catch (const std::exception& error) {
        return fail(error.what(), 1);
    }
}

}  // namespace kestrabel::cli
