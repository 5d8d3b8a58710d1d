/* ArdenoCardDll: the contactless card reader library the terminal links at load time.
 *
 * Every call takes the port number the caller uses for the reader first. Buffers
 * belong to the caller; the library allocates nothing for it. All calls are
 * non-blocking apart from the short local I/O they do.
 *
 * This build's backend is the virtual reader (see reader/README.md): cards are
 * tapped from outside with `kestrin-reader tap <id>`.
 */
#ifndef ARDENOCARDDLL_H
#define ARDENOCARDDLL_H

#include <stdint.h>

#if defined(_WIN32)
#define AR_CALL __stdcall
#if defined(ARDENOCARDDLL_BUILD)
#define AR_API __declspec(dllexport)
#else
#define AR_API __declspec(dllimport)
#endif
#else
#define AR_CALL
#define AR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. AR_InitPort returns the port itself on success instead. */
#define AR_OK 0               /* card read / call done */
#define AR_NO_CARD 1          /* AR_FindCard: no card in the field */
#define AR_ERR_PORT_CLOSED -1 /* the port has not been opened with AR_InitPort */
#define AR_ERR_NO_READER -2   /* no reader answers on this port */
#define AR_ERR_BUSY -3        /* the reader is held open by another process */
#define AR_ERR_ARGUMENT -4    /* a null pointer or a port number below 0 */
#define AR_ERR_IO -5          /* the local channel to the reader failed */

/* Size of the buffer AR_FindCard writes into; the caller provides at least this much. */
#define AR_FIND_BUFFER_SIZE 256
/* Length reported for a card with a 4-byte identifier. */
#define AR_CARD_LENGTH 7

/* Opens the reader on `port`. `mode` is reserved and must be 0.
 * Returns `port` on success and a different value (one of the AR_ERR_ codes) on
 * failure. Opening a port that is already open succeeds again. */
AR_API int32_t AR_CALL AR_InitPort(int32_t port, int32_t mode);

/* Looks for one card. The four reserved arguments must be 0. On AR_OK `*length`
 * is AR_CARD_LENGTH and `buffer` holds:
 *   [0] 0x02 (frame start), [1] 0x41 (card type: contactless type A),
 *   [2] 4 (identifier length), [3..6] the identifier in the reader's order.
 * Otherwise `*length` is 0, the buffer is untouched and the result is AR_NO_CARD
 * or an AR_ERR_ code. Each tapped card is reported once. */
AR_API int32_t AR_CALL AR_FindCard(int32_t port, int32_t reserved1, int32_t reserved2,
                                   int32_t reserved3, int32_t reserved4, int32_t* length,
                                   uint8_t* buffer);

/* Switch the buzzer on or off: AR_OK, or AR_ERR_PORT_CLOSED on a port that is not open. */
AR_API int32_t AR_CALL AR_BuzzerOn(int32_t port);
AR_API int32_t AR_CALL AR_BuzzerOff(int32_t port);

/* Closes the port: AR_OK, or AR_ERR_PORT_CLOSED if it was not open. Cards tapped
 * and not yet read are dropped when the last open port closes. */
AR_API int32_t AR_CALL AR_ClosePort(int32_t port);

#ifdef __cplusplus
}
#endif

#endif /* ARDENOCARDDLL_H */
