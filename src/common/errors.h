#pragma once
#include <stdexcept>
#include <string>

namespace kestrabel {

// A pause was requested. Never recorded as a failure; deliberately not a runtime_error,
// so handlers of ordinary failures let it through.
class Stopped : public std::exception {
public:
    explicit Stopped(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A page-layout problem that concerns the whole session, not a single item.
class LayoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The Express page is not signed in.
class SignInRequired : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value failed a check: destination folders, identifiers, options, exported files.
class ValidationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A disk operation failed.
class FileSystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The disk has no room left. It concerns the whole run, not the item being written.
class DiskFull : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

// A file in the program's place that it refuses to use (a lock that is a link, a pipe or
// another user's); the sentence already says what to do.
class RefusedFile : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

}  // namespace kestrabel
