# The hardening that distributions build their programs with, on the
# zentrak_flags target: a stack protector, checked string and memory calls,
# relocations resolved at start and then made read-only (full RELRO), and
# control-flow protection where the processor has it. The Windows program
# asks the loader for a randomised 64-bit address and no execution of data.
# At the link too: MinGW-w64 then links the protector's library, libssp.
target_compile_options(zentrak_flags INTERFACE -fstack-protector-strong)
target_link_options(zentrak_flags INTERFACE -fstack-protector-strong)
# Fortification needs the optimiser, and AddressSanitizer checks the same
# calls its own way. MinGW-w64 fortifies through libssp as well. Where the
# flags already choose a level (a distribution's CFLAGS, a compiler that
# fortifies by default), theirs stands: a second definition would be an
# error under -Werror.
include(CheckCXXSourceCompiles)
string(TOUPPER "${CMAKE_BUILD_TYPE}" zentrak_build_type)
set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS_${zentrak_build_type}}")
check_cxx_source_compiles("
#ifdef _FORTIFY_SOURCE
#error the flags fortify already
#endif
int main() { return 0; }" ZENTRAK_FLAGS_LEAVE_FORTIFY_TO_US)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT ZENTRAK_SANITIZE AND ZENTRAK_FLAGS_LEAVE_FORTIFY_TO_US)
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
