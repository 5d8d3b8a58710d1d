/* KSeed: the message cipher of the terminal and the card network's server.
 *
 * SEED-CBC with PKCS#7 padding under a key and IV compiled into the library,
 * written as Base64 in lines of 64 characters separated by line feeds (no
 * line feed after the last line). Every call is self-contained; the functions
 * may be called from several threads at once.
 *
 * Both functions write into an area the caller owns: on a positive result n,
 * n bytes followed by one NUL; on 0 or -1 nothing at all. KSEED_AREA_SIZE
 * bytes always suffice for either function. Nothing is allocated for the
 * caller and no address is kept after returning.
 */
#ifndef KSEED_H
#define KSEED_H

#include <stdint.h>

/* The standard calling convention of the 32-bit Windows API; the exports keep
 * their plain names there through KSeed.def. */
#if defined(_WIN32) && !defined(_WIN64)
#define KSEED_CALL __stdcall
#else
#define KSEED_CALL
#endif

#if defined(_WIN32)
#define KSEED_API
#else
#define KSEED_API __attribute__((visibility("default")))
#endif

/* Results besides a positive length. */
#define KSEED_NOTHING 0    /* encrypt: text too long; decrypt: empty body */
#define KSEED_REFUSED (-1) /* bad address or length, undecodable text, bad padding */

#define KSEED_AREA_SIZE 4096
#define KSEED_MAX_PLAIN 4096     /* longest body accepted by KSeedEncrypt */
#define KSEED_MAX_TEXT 4095      /* longest text accepted by KSeedDecrypt */
#define KSEED_MAX_ENCRYPTED 3023 /* longest body whose text fits the area */

#ifdef __cplusplus
extern "C" {
#endif

/* Enciphers `length` bytes at `plain` into Base64 text at `text`.
 * Returns the text's length; 0 when the text would not fit 4096 bytes (bodies
 * of 3024 to 4096 bytes); -1 for a null address or a length below 0 or above
 * 4096. */
KSEED_API int32_t KSEED_CALL KSeedEncrypt(const unsigned char* plain, int32_t length, char* text);

/* Deciphers the Base64 text at `text` (its first `length` bytes, or up to its
 * first NUL if that comes earlier; a final line feed is optional) into `plain`.
 * Returns the body's length; 0 for an empty body; -1 for a null address, a
 * length below 0 or above 4095, decoded data that is empty or not whole
 * blocks, or invalid padding. The last three also print a diagnostic line
 * on standard output. */
KSEED_API int32_t KSEED_CALL KSeedDecrypt(const char* text, int32_t length, unsigned char* plain);

/* Pointer types for binding the library at run time. */
typedef int32_t(KSEED_CALL* KSeedEncryptProc)(const unsigned char*, int32_t, char*);
typedef int32_t(KSEED_CALL* KSeedDecryptProc)(const char*, int32_t, unsigned char*);

#ifdef __cplusplus
}
#endif

#endif /* KSEED_H */
