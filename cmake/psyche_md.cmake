# The psyche's standing instructions, src/live/wrapper/psyche.md, compiled
# into the executable as one raw string literal
# (<build>/generated/live/wrapper/psyche_md.inc). Editing the file re-runs
# the configure step, which writes the literal again.
set(_kiv_psyche_md "${CMAKE_SOURCE_DIR}/src/live/wrapper/psyche.md")
set(_kiv_psyche_inc "${CMAKE_BINARY_DIR}/generated/live/wrapper/psyche_md.inc")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_kiv_psyche_md}")
file(READ "${_kiv_psyche_md}" _kiv_psyche_text)
if(_kiv_psyche_text MATCHES "\\)kiv_psyche_md\"")
  message(FATAL_ERROR "psyche.md must not contain the literal's end )kiv_psyche_md\"")
endif()
file(CONFIGURE OUTPUT "${_kiv_psyche_inc}"
     CONTENT "R\"kiv_psyche_md(@_kiv_psyche_text@)kiv_psyche_md\"\n" @ONLY)
target_include_directories(kivcore PRIVATE "${CMAKE_BINARY_DIR}/generated")
