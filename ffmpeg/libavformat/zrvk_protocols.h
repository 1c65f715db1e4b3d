/*
 * ZRVKLiveKit: host-registered URL protocols (internal side).
 */
#ifndef AVFORMAT_ZRVK_PROTOCOLS_H
#define AVFORMAT_ZRVK_PROTOCOLS_H

#include "url.h"
#include "zrvk_host.h"

/*
 * The protocol list ffurl_get_protocols hands out: the registered protocols
 * (newest first), then `builtin` (NULL-terminated), each taken when the
 * white list is absent, empty or names it and the black list is absent,
 * empty or does not name it. NULL-terminated; NULL when out of memory.
 */
const URLProtocol **ff_zrvk_get_protocols(const URLProtocol *const *builtin,
                                          const char *whitelist,
                                          const char *blacklist);

#endif /* AVFORMAT_ZRVK_PROTOCOLS_H */
