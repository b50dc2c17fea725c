# Runs a replay with TMPDIR set to an empty folder of its own and fails when
# the replay fails or leaves anything in it.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(ENV{TMPDIR} ${DIR})
execute_process(COMMAND ${REPLAY} ${CORPUS} RESULT_VARIABLE result)
file(GLOB left ${DIR}/*)
file(REMOVE_RECURSE ${DIR})
if(NOT result EQUAL 0)
    message(FATAL_ERROR "replay failed: ${result}")
endif()
if(left)
    message(FATAL_ERROR "replay left files behind: ${left}")
endif()
