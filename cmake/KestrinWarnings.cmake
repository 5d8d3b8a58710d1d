# Warnings for our own targets: call kestrin_warnings(target).
function(kestrin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                         -Wnon-virtual-dtor -Wcast-align -Wunused -Wnull-dereference
                         -Wformat=2)
endfunction()
