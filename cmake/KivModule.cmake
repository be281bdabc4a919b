# kiv_add_module(<target> <source>...) builds a native module for require:
# a shared object named <target>.so (change it with OUTPUT_NAME), compiled
# against the public headers only. It links no copy of Kiv; the API comes
# from the program that loads it.
function(kiv_add_module target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so")
  target_link_libraries(${target} PRIVATE Kiv::headers)
endfunction()
