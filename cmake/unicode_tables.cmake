# The Unicode property tables of src/common/text/unicode.cpp, generated at build
# time from the Unicode Character Database that Debian's unicode-data package
# installs (scripts/bootstrap.sh), so no table is typed by hand.
set(KIV_UNICODE_DATA_DIR "/usr/share/unicode" CACHE PATH
    "Directory of the Unicode Character Database files (Debian: unicode-data)")

set(_kiv_ucd_files
    "${KIV_UNICODE_DATA_DIR}/DerivedCoreProperties.txt"
    "${KIV_UNICODE_DATA_DIR}/extracted/DerivedGeneralCategory.txt"
    "${KIV_UNICODE_DATA_DIR}/PropList.txt")
foreach(f ${_kiv_ucd_files})
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "Missing ${f}: install the unicode-data package (scripts/bootstrap.sh)")
  endif()
endforeach()

add_executable(unicode_table_gen ${CMAKE_SOURCE_DIR}/scripts/unicode_table_gen.cpp)
set(_kiv_unicode_inc "${CMAKE_BINARY_DIR}/generated/common/text/unicode_tables.inc")
add_custom_command(
  OUTPUT "${_kiv_unicode_inc}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated/common/text"
  COMMAND unicode_table_gen ${_kiv_ucd_files} "${_kiv_unicode_inc}"
  DEPENDS unicode_table_gen ${_kiv_ucd_files}
  COMMENT "Generating the Unicode property tables"
  VERBATIM)
target_sources(kivcore PRIVATE "${_kiv_unicode_inc}")
target_include_directories(kivcore PRIVATE "${CMAKE_BINARY_DIR}/generated")
