# add_netns_test(NAME name COMMAND program [args...] [MTU n] [NAT] [TIMEOUT s])
# registers a ctest entry that runs the program inside its own pair of network
# namespaces (see netns-run); NAT source-NATs namespace A (netns-run --nat).
# Entries are skipped (code 77) where namespaces cannot be made, except in CI,
# where that fails.
set(ZEPHANE_NETNS_RUN ${CMAKE_CURRENT_LIST_DIR}/netns-run)

function(add_netns_test)
  cmake_parse_arguments(T "NAT" "NAME;MTU;TIMEOUT" "COMMAND" ${ARGN})
  set(opts)
  if(T_MTU)
    list(APPEND opts --mtu ${T_MTU})
  endif()
  if(T_NAT)
    list(APPEND opts --nat)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${ZEPHANE_NETNS_RUN} ${opts} -- ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES SKIP_RETURN_CODE 77 LABELS netns)
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()
