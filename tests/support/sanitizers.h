// Whether this build runs under AddressSanitizer, whose runtime needs more
// address space and more descriptors than some tests leave a program.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PELKON_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELKON_UNDER_ASAN 1
#endif
#endif
