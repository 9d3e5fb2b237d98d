# GoogleTest programs of the Windows build run under Wine, where every start of a program costs a
# few seconds (a wineserver of its own, see wine-run). So in this build each GoogleTest program is
# a single test, instead of one test per case found by gtest_discover_tests, and each needs the
# tests' Wine prefix (the climora_wine_prefix fixture of tests/win).
function(gtest_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
                        "TEST_PREFIX;TEST_SUFFIX;WORKING_DIRECTORY;TEST_LIST;DISCOVERY_TIMEOUT;XML_OUTPUT_DIR;DISCOVERY_MODE"
                        "EXTRA_ARGS;PROPERTIES;TEST_FILTER")
  set(name ${arg_TEST_PREFIX}${target}${arg_TEST_SUFFIX})
  add_test(NAME ${name} COMMAND ${target} ${arg_EXTRA_ARGS})
  if(arg_WORKING_DIRECTORY)
    set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  endif()
  if(arg_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
  endif()
  set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED climora_wine_prefix)
  set_property(TEST ${name} APPEND PROPERTY LABELS wine)
  # wine-run's status where no mount namespace may be made
  set_property(TEST ${name} PROPERTY SKIP_RETURN_CODE 77)
endfunction()
