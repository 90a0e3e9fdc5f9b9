# The hardening that distributions build their programs with, on the
# zentrak_flags target: a stack protector, checked string and memory calls,
# relocations resolved at start and then made read-only (full RELRO), and
# control-flow protection where the processor has it. The Windows program
# asks the loader for a randomised 64-bit address and no execution of data.
# At the link too: MinGW-w64 then links the protector's library, libssp.
target_compile_options(zentrak_flags INTERFACE -fstack-protector-strong)
target_link_options(zentrak_flags INTERFACE -fstack-protector-strong)
if(NOT ZENTRAK_SANITIZE)
  # Fortification needs the optimiser, and AddressSanitizer checks the same
  # calls its own way. MinGW-w64 fortifies through libssp as well.
  target_compile_definitions(zentrak_flags INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT WIN32)
  target_compile_options(zentrak_flags INTERFACE -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  target_compile_options(zentrak_flags INTERFACE -mbranch-protection=standard)
endif()
if(WIN32)
  target_link_options(zentrak_flags INTERFACE
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
else()
  target_link_options(zentrak_flags INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()
