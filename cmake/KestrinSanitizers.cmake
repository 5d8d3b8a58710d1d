# KESTRIN_SANITIZE applies to every target of the build, so libraries and tests
# are instrumented alike.
if(KESTRIN_SANITIZE)
  set(_san -fsanitize=${KESTRIN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(KESTRIN_SANITIZE MATCHES "undefined")
    # Qt and the system libraries are built without RTTI checks.
    list(APPEND _san -fno-sanitize=vptr)
  endif()
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
