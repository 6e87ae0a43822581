# Writes the embedded static-file table: a C++ source listing every file below STATIC_DIR,
# sorted bytewise by its relative name, with its size, modification time and SHA-256 digest.
# The bytes themselves are pulled in by the assembler's .incbin: a C initializer for tens of
# megabytes of fonts would take minutes and gigabytes of memory to compile.
#
# Usage: cmake -DSTATIC_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_static.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT STATIC_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_static: STATIC_DIR and OUTPUT are required")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${STATIC_DIR}" "${STATIC_DIR}/*")
# Dot files (editor droppings, .gitkeep) are not part of the page.
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
list(SORT files COMPARE STRING CASE SENSITIVE)

# Escapes a text for a C string literal or an assembler string.
function(kor_c_escape out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(asm "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  set(path "${STATIC_DIR}/${name}")
  file(SIZE "${path}" size)
  file(TIMESTAMP "${path}" mtime "%s" UTC)
  file(SHA256 "${path}" digest)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digest_bytes "${digest}")
  kor_c_escape(c_name "${name}")
  kor_c_escape(c_path "${path}")
  set(symbol "korvane_static_${index}")
  string(APPEND asm
    "    \".balign 16\\n\"\n"
    "    \".hidden ${symbol}\\n\"\n"
    "    \".globl ${symbol}\\n\"\n"
    "    \"${symbol}:\\n\"\n"
    "    \".incbin \\\"${c_path}\\\"\\n\"\n"
    "    \".byte 0\\n\"\n")
  string(APPEND entries
    "    {\"${c_name}\", {reinterpret_cast<const std::byte*>(${symbol}), ${size}}, ${mtime}, std::nullopt,\n"
    "     {${digest_bytes}}},\n")
  string(APPEND decls "extern \"C\" const unsigned char ${symbol}[];\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from static/ at build time; edit the files there, not this one.
#include <cstddef>
#include <optional>

#include \"web/static_files.h\"

${decls}
__asm__(
    \".section .rodata\\n\"
${asm}    \".previous\\n\");

namespace korvane::web::detail {

// Sorted bytewise by name; one extra empty entry keeps the array valid when static/ is empty.
const StaticEntry kStaticEntries[] = {
${entries}    {},
};
const std::size_t kStaticEntryCount = ${index};

}  // namespace korvane::web::detail
")

# Rewrite only on change, so an untouched table does not recompile.
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
