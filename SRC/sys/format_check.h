// The compiler's check of printf-style formats against their arguments.
// mingw-w64 builds use its C99 printf (not the system's older one), whose
// format family is gnu_printf there.
#pragma once

#if defined(__MINGW32__)
#define BPNET_PRINTF_FORMAT(formatArg, firstArg) __attribute__((format(gnu_printf, formatArg, firstArg)))
#else
#define BPNET_PRINTF_FORMAT(formatArg, firstArg) __attribute__((format(printf, formatArg, firstArg)))
#endif
