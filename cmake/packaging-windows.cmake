# The Windows release: the version resource of climora.exe, and the zip that
# packaging/make-packages.sh assembles from an installation of the build tree (the `packages`
# target): climora.exe with README.txt and LICENSE.txt, both with CR LF line ends for Notepad.
# Included by packaging.cmake in a Windows build.

# The version resource that Explorer shows in the file's properties. Its four numbers come from
# the dotted version: 1.01.00 is 1.1.0.0.
string(REPLACE "." ";" climora_version_parts "${CLIMORA_VERSION_DOTTED}")
list(APPEND climora_version_parts 0 0 0 0)
list(SUBLIST climora_version_parts 0 4 climora_version_parts)
set(climora_version_numbers)
foreach(part IN LISTS climora_version_parts)
  math(EXPR part "${part}") # no leading zeros
  list(APPEND climora_version_numbers ${part})
endforeach()
list(JOIN climora_version_numbers "," CLIMORA_VERSION_RC_NUMBERS)
list(JOIN climora_version_numbers "." CLIMORA_VERSION_RC_TEXT)
enable_language(RC)
configure_file(${CMAKE_SOURCE_DIR}/src/climora.rc.in ${CMAKE_BINARY_DIR}/climora.rc @ONLY)
target_sources(climora PRIVATE ${CMAKE_BINARY_DIR}/climora.rc)

configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/README.txt ${CMAKE_BINARY_DIR}/README.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt @ONLY
               NEWLINE_STYLE CRLF)
install(TARGETS climora RUNTIME DESTINATION . COMPONENT climora)
install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .
        COMPONENT climora)

# `cmake --build BUILD --target packages` makes BUILD/packages/climora-<version>-win64.zip.
climora_packages_target(windows "the Windows zip" climora)
