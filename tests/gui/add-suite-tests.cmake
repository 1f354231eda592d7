# Writes the CTest cases of a GoogleTest program, one per test suite, into OUTPUT (run after each
# link of the program; CTest includes the file). Each case runs "[<RUNNER>] <PROGRAM>
# --gtest_filter=<Suite>.*" with its own time limit, so suites run side by side and one slow suite
# cannot time out the others. The limit is TIMEOUT, or PER_TEST seconds for each of the suite's
# tests where that is more: a long suite on a machine busy with other builds takes several times
# what it takes alone, and the limit is there to end a hang, not to time the tests.
#   cmake -D PROGRAM=... -D RUNNER=... -D PREFIX=... -D TIMEOUT=... -D PER_TEST=... -D ENVIRONMENT=...
#         -D OUTPUT=... -P
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}")
endif()

# Suites in listed order, with their number of tests: CTest starts the cases of higher COST first
# (a fresh build folder has no timings yet), so the long suites do not start last.
set(suites "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ..."); the
  # tests below them are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(APPEND suites "${suite}")
    set(count_${key} 0)
  elseif(line MATCHES "^  [A-Za-z_]" AND DEFINED key)
    math(EXPR count_${key} "${count_${key}} + 1")
  endif()
endforeach()

set(content "")
set(runner "")
if(RUNNER)
  set(runner "[==[${RUNNER}]==] ")
endif()
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  set(name "${PREFIX}.${suite}")
  set(limit ${TIMEOUT})
  if(PER_TEST)
    math(EXPR by_count "${count_${key}} * ${PER_TEST}")
    if(by_count GREATER limit)
      set(limit ${by_count})
    endif()
  endif()
  string(APPEND content
    "add_test([==[${name}]==] ${runner}[==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${limit} COST ${count_${key}})\n")
  if(ENVIRONMENT)
    string(APPEND content "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
  endif()
endforeach()
if(content STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} listed no test suite")
endif()
file(WRITE "${OUTPUT}" "${content}")
