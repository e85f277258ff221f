# cmake -DPROGRAM=... [-DEMULATOR=...] -DFILTER=... -DEXPECT=regex -P expect-failure.cmake
# Runs one test of a test program and passes when the program fails with
# output that matches EXPECT.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --gtest_filter=${FILTER}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "${FILTER} ended with 0; it should have failed")
endif()
if(NOT "${out}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "${FILTER} failed without saying: ${EXPECT}")
endif()
