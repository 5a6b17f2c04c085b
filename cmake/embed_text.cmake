# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=symbol -P embed_text.cmake
# Writes a source defining `const char* const NAME` in namespace kestrabel with the bytes of
# INPUT. Bytes rather than a raw string literal: no delimiter to clash with and no compiler's
# literal length limit.
cmake_minimum_required(VERSION 3.25)
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" length)
set(bytes "")
set(line "")
math(EXPR last "${length} - 2")
foreach(offset RANGE 0 ${last} 2)
  string(SUBSTRING "${content}" ${offset} 2 byte)
  string(APPEND line "0x${byte},")
  string(LENGTH "${line}" line_length)
  if(line_length GREATER 90)
    string(APPEND bytes "    ${line}\n")
    set(line "")
  endif()
endforeach()
string(APPEND bytes "    ${line}0x00\n")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new" "// Generated from ${source_name} at build time; edit that file instead.
namespace kestrabel {
namespace {
const char bytes[] = {
${bytes}};
}  // namespace
extern const char* const ${NAME};
const char* const ${NAME} = bytes;
}  // namespace kestrabel
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
