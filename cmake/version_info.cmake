# Writes the unit that holds the version and the git commit, at every build, rewriting it only
# when the commit changed (so an unchanged tree relinks nothing).
# Inputs: SOURCE_DIR, OUTPUT, VERSION, COMMIT (a commit given at configure time wins).
if(NOT COMMIT)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR COMMIT STREQUAL "")
    set(COMMIT "unknown")
  endif()
endif()
file(WRITE "${OUTPUT}.new"
"// Written by cmake/version_info.cmake at build time.\n"
"#include \"core/version.h\"\n"
"namespace of {\n"
"std::string_view version() { return \"${VERSION}\"; }\n"
"std::string_view gitCommit() { return \"${COMMIT}\"; }\n"
"}  // namespace of\n")
configure_file("${OUTPUT}.new" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.new")
