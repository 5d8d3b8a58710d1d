# KSeedDecrypt on arbitrary texts and lengths, and KSeedEncrypt round trips.
if(TARGET kseed)
  kestrin_fuzzer(kseed_decrypt_fuzz ${CMAKE_CURRENT_LIST_DIR}/kseed_decrypt_fuzz.cpp kseed)
endif()
