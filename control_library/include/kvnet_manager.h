/* The exports of kvnet_manager.so. Every export is a plain C function; the caller owns
 * every buffer it passes. Result conventions are given beside each export. */
#ifndef KVNET_MANAGER_H
#define KVNET_MANAGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
