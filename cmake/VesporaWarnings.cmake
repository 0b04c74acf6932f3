# Warnings for our own targets only; third-party code (googletest) keeps its own flags.
function(vespora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
